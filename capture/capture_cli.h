// The capture of the command-line programs: their capture options, and the
// screen opened with a buffer of its size (see capture/capture_loop.h for
// the loop that drives it).
#pragma once

#include <csignal>
#include <cstdint>

#include "capture/capture.h"

// Default size of the synthetic screen.
constexpr int32_t CAPTURE_SYNTH_WIDTH = 1920;
constexpr int32_t CAPTURE_SYNTH_HEIGHT = 1080;

struct CaptureCliOptions {
    const char* displayName;  // X display; null = $DISPLAY
    int32_t synthetic;        // 1 = serve the synthetic screen without trying X
    int32_t synthWidth;       // synthetic screen size; 0 = 1920 x 1080
    int32_t synthHeight;
    int32_t xMode;            // a CaptureXMode
    int32_t source;           // a CaptureSourceKind; --synthetic makes it synthetic
    const char* monitorName;  // X11 RandR monitor; null = the primary
    int32_t noPointer;        // 1: the pointer is not drawn into the picture
};

// Reads the capture options of a command-line program from its arguments:
//   --display NAME, --display=NAME   the X display (default $DISPLAY)
//   --synthetic                      the synthetic screen, 1920 x 1080
//   --synthetic=WxH                  the synthetic screen of that size
//   --getimage                       read the X display with GetImage only
//   --source auto|x11|portal|synthetic, --source=...
//                                    the screen source (default auto: the
//                                    ScreenCast portal in a Wayland session,
//                                    else X11)
//   --monitor NAME, --monitor=NAME   the X11 RandR monitor to serve (default
//                                    the primary)
//   --no-pointer                     leave the pointer out of the picture
// Other long options the program knows (its --help, --version, --verbose;
// the table in capture_loop.cpp lists them all) are left alone; any other
// "--name" is refused.  Single letters are left alone, known or not.  The
// server's own option parse skips all of these (their second character is
// "-", and a display name does not begin with "-"), so the whole vector can
// be handed to both.  Returns 1, or 0 after one line naming an argument it
// cannot use.
int32_t capture_cliOptionsFromArgs(int argc, char** argv, CaptureCliOptions* options);

// With --monitor and a source that resolves to X11: whether the display
// has that monitor (capture_x11MonitorKnown).  1 without --monitor or for
// another source.  A program exits with status 2 on 0, after the line that
// lists the monitors.
int32_t capture_cliMonitorKnown(const CaptureCliOptions& options);

// Starts the capture for a command-line program from the chosen source
// (one line names it): the X display, the portal, or the synthetic screen.
// When "auto" chose X11 and the display cannot be used, the synthetic screen
// is served instead (after the cause, one line says so); a source named
// with --source, and the portal, are not replaced.  On success one line
// names what is served.
// The captured window is the whole screen at pan 0, and the capture buffer
// (screen-sized, zero-filled) is allocated here.  The timer may be null.
// While the source's opening waits (the desktop's picker) the service loop
// runs; a non-zero *stop (null: never) ends the wait.  Returns 1, or 0 when
// no capture could be started (nothing is left allocated then).
int32_t capture_openForCli(const CaptureCliOptions& options, const CaptureTimer* timer,
                           volatile sig_atomic_t* stop = nullptr);

// Releases the capture started by capture_openForCli and frees its buffer.
void capture_closeForCli();
