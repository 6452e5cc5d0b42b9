// Binds the panel's handlers to the real subsystems: the network layer's
// address lookup and peer filter, the screen capture, the VNC server and the
// receiver requests.
#pragma once

#include "capture/capture.h"

// Installs the live service table and the view of captureState.  timer is
// the front end's capture timer (null: the caller runs the service loop);
// source says which screen to capture.  Both are copied or must outlive the
// run (timer).
void panel_bindLive(const CaptureTimer* timer, const CaptureSourceSpec& source);
