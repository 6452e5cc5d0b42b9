// Where the server's picture comes from: a table the program hands the
// server before it starts it (vnc_setFrameSource), so that the engine knows
// the screen only through it.  The programs and the panel install
// vncCaptureFrameSource (vnc/vnc_capture_source.h), which calls the screen
// capture; tests install stand-ins.
#pragma once

#include <cstdint>

#include "capture/capture_changes.h"

struct VncFrameSource {
    // The screen's size in pixels.
    void (*getSize)(void* context, int32_t* width, int32_t* height);
    // The whole screen brought up to date: width x height 32-bit pixels in
    // memory order blue, green, red, unused.  Null when it cannot be had.
    uint8_t* (*grab)(void* context);
    // The same frame with at least the area x, y, width, height brought up
    // to date.
    uint8_t* (*grabArea)(void* context, int32_t x, int32_t y, int32_t width, int32_t height);
    // The descriptor that becomes readable when the screen reports
    // changes, or -1 when it does not report them.
    int32_t (*changeDescriptor)(void* context);
    // Moves the reports since the last call into out.  Returns 1, or 0 when
    // the source cannot tell what changed.
    int32_t (*takeChanges)(void* context, CaptureChanges* out);
    void* context;
};

// Sets the frame source of the next vnc_serverMain (copied; null: none, the
// server then sees a screen of 0 x 0 pixels).  Any entry may be null.
void vnc_setFrameSource(const VncFrameSource* source);
