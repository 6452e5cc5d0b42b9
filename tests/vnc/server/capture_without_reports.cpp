// For tests whose capture is a stand-in (capture_getSize and capture_grab of
// their own): a capture that gives no change reports, so the server finds
// changes by comparing the picture.
#include "capture/capture.h"

uint8_t* capture_grabArea(int32_t, int32_t, int32_t, int32_t)
{
    return capture_grab();
}

int32_t capture_changeDescriptor()
{
    return -1;
}

int32_t capture_takeChanges(CaptureChanges* out)
{
    *out = CaptureChanges{};
    out->unknown = 1;
    return 0;
}
