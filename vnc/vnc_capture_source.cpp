// The screen capture as the server's frame source: the capture functions
// behind the table the server knows.
#include "vnc/vnc_capture_source.h"

#include "capture/capture.h"

namespace {

void vnc_captureSize(void*, int32_t* width, int32_t* height) { capture_getSize(width, height); }

uint8_t* vnc_captureGrab(void*) { return capture_grab(); }

uint8_t* vnc_captureGrabArea(void*, int32_t x, int32_t y, int32_t width, int32_t height)
{
    return capture_grabArea(x, y, width, height);
}

int32_t vnc_captureChangeFd(void*) { return capture_changeDescriptor(); }

int32_t vnc_captureTakeChanges(void*, CaptureChanges* out) { return capture_takeChanges(out); }

}  // namespace

const VncFrameSource vncCaptureFrameSource = {
    .getSize = vnc_captureSize,
    .grab = vnc_captureGrab,
    .grabArea = vnc_captureGrabArea,
    .changeDescriptor = vnc_captureChangeFd,
    .takeChanges = vnc_captureTakeChanges,
    .context = nullptr,
};
