// A libvncclient viewer for end-to-end tests: it connects to
// 127.0.0.1:5901 in a pixel format the test chooses, asks for "zlib raw",
// and copies its framebuffer after each complete update, on a thread of
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vltest {

struct ViewerFormat {
    int bpp, bigEndian, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

// libvncclient's own 32-bit format: bytes red, green, blue, unused.
constexpr ViewerFormat VIEWER_DEFAULT_FORMAT = {32, 0, 255, 255, 255, 0, 8, 16};

struct TestViewer {
    ViewerFormat format = VIEWER_DEFAULT_FORMAT;
    std::mutex lock;
    std::vector<uint8_t> frame;  // the framebuffer after the last complete update
    int width = 0;
    int height = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
};

// Runs the viewer until viewer->stop is set (or the connection fails:
// viewer->failed).  Meant as a thread's function.
void runTestViewer(TestViewer* viewer);

}  // namespace vltest
