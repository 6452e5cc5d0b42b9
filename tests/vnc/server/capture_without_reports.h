// The server's frame source for tests whose capture is a stand-in: it calls
// the test's own capture_getSize and capture_grab and reports no changes.
#pragma once

#include "vnc/vnc_frame_source.h"

extern const VncFrameSource testFrameSourceWithoutReports;
