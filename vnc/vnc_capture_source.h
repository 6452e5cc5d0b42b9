// The screen capture as the server's frame source.
#pragma once

#include "vnc/vnc_frame_source.h"

// Calls capture_getSize, capture_grab, capture_grabArea,
// capture_changeDescriptor and capture_takeChanges (capture/capture.h).
extern const VncFrameSource vncCaptureFrameSource;
