/*
 * Selects the capture as the frame source, then runs vnc_serverMain with a command line built in
 * writable local buffers; height goes first, so 1080 rows of 1920 give "1080x1920".
 */
#include "tests/support/capture_server.h"

#include <string>

#include "vnc/vnc_capture_source.h"
#include "vnc/vnc_server.h"

namespace vltest {

void startServerOnCapture(int32_t height, int32_t width)
{
    std::string size = std::to_string(height) + "x" + std::to_string(width);
    char program[] = "vlserver";
    char mouse[] = "-m";
    char off[] = "0";
    char sizeOption[] = "-s";
    char* argv[] = {program, mouse, off, sizeOption, size.data()};
    vnc_setFrameSource(&vncCaptureFrameSource);
    vnc_serverMain(5, argv);
}

}  // namespace vltest
