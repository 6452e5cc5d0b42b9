// For tests whose capture is a stand-in (capture_getSize and capture_grab of
// their own): the server's frame source over them, giving no change
// reports, so the server finds changes by comparing the picture.
#include "tests/vnc/server/capture_without_reports.h"

#include "capture/capture.h"

namespace {

void standInSize(void*, int32_t* width, int32_t* height) { capture_getSize(width, height); }

uint8_t* standInGrab(void*) { return capture_grab(); }

uint8_t* standInGrabArea(void*, int32_t, int32_t, int32_t, int32_t) { return capture_grab(); }

int32_t noChangeDescriptor(void*) { return -1; }

int32_t changesUnknown(void*, CaptureChanges* out)
{
    *out = CaptureChanges{};
    out->unknown = 1;
    return 0;
}

}  // namespace

const VncFrameSource testFrameSourceWithoutReports = {
    .getSize = standInSize,
    .grab = standInGrab,
    .grabArea = standInGrabArea,
    .changeDescriptor = noChangeDescriptor,
    .takeChanges = changesUnknown,
    .context = nullptr,
};
