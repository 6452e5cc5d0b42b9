// Binds the panel's handlers to the real subsystems: the network layer's
// address lookup and peer filter, the screen capture, the VNC server and the
// receiver requests.  The front end supplies the periodic timer that the
// capture uses to drive the service loop.
#pragma once

#include <cstdint>

struct FrontTimer {
    // Calls callback every periodMs on the front end's thread until stop.
    void (*start)(int32_t periodMs, void (*callback)());
    void (*stop)();
};

struct ScreenSource {
    const char* display;      // X11 display name; null or "" means $DISPLAY
    int32_t syntheticWidth;   // > 0: a generated picture of this size instead
    int32_t syntheticHeight;
};

// Installs the live service table for the panel.  timer and source must
// outlive the run.
void live_bind(const FrontTimer* timer, const ScreenSource* source);
