// An X server started for a test or benchmark on a free display number
// (Xvfb, or Xorg with the dummy driver where a test needs RandR monitors),
// and a small xcb client that draws filled rectangles on its root window.
#pragma once

#include <xcb/xcb.h>

#include "tests/support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts "Xvfb :N -screen 0 WxHxD -nolisten tcp -noreset" plus extraArgs
    // (-noreset: what a test draws stays when its last client leaves) on a
    // display number whose socket and lock file do not exist, and waits until
    // it accepts connections; the root window gets an invisible cursor, so
    // that no pointer lies over what a test draws.  Returns false (with the reason in error())
    // when no server could be started.
    bool start(int width, int height, int depth, const std::vector<std::string>& extraArgs = {});
    // Starts Xorg with the dummy driver on a 3840 x 1080 screen and makes two
    // 1920 x 1080 monitors side by side with xrandr: DUMMY0 at 0,0 and
    // DUMMY1, the primary, at 1920,0.  The pointer is shown.  Needs root.
    bool startXorgDummy();
    // Runs xrandr on the display with arguments (split at white space);
    // true when it succeeded.
    bool xrandr(const std::string& arguments) const;
    // Stops the server by its process id and waits for it.
    void stop();

    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

    // A display number with neither socket nor lock file, for a display that
    // cannot be opened.
    static int unusedDisplayNumber();

private:
    bool launch(const char* program, const std::vector<std::string>& programArgs);

    vltest::ChildProcess process_;
    std::string folder_;  // Xorg's configuration and log
    std::string name_;
    std::string error_;
};

// Draws on the root window of a display through its own connection.
class XPainter {
public:
    explicit XPainter(const std::string& displayName);
    ~XPainter();
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    bool ok() const { return conn_ != nullptr; }
    // Fills a rectangle with colour 0xRRGGBB (TrueColor pixel value).
    void fill(int x, int y, int width, int height, uint32_t colour);
    // Makes and shows a window without decoration (no window manager
    // needed) filled with colour 0xRRGGBB; returns its id.
    uint32_t window(int x, int y, int width, int height, uint32_t colour);
    void move(uint32_t window, int x, int y);
    // Puts pixels 0x00RRGGBB (width * height, row by row) on the root window
    // of a 24-bit display, in bands that fit the request size.
    void putImage(int x, int y, int width, int height, const uint32_t* pixels);
    // Waits until the server has done everything asked so far.
    void sync();

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_visualid_t visual_ = 0;
    xcb_gcontext_t gc_ = 0;
};
