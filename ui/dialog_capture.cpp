#include "ui/dialog_capture.h"

#include <QTimer>

#include "capture/capture.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/panel.h"

namespace {

// Runs inside a service-loop iteration: the run cannot end there, so it is
// ended from the event loop once that iteration has returned.
void dialogCaptureLost(void* /*context*/, const char* status)
{
    QTimer::singleShot(0, [status] { OnCaptureLost(status); });
}

// Likewise: the screen's opening has ended inside a loop iteration; the
// Start goes on from the event loop.
void dialogCaptureOpened(int32_t result)
{
    QTimer::singleShot(0, [result] {
        if (CvlmirrorDlg* dialog = CvlmirrorDlg::instance())
            dialog->captureOpened(result);
        else
            OnCaptureOpened(result);
    });
}

}  // namespace

void dialog_bindCapture()
{
    capture_setLostHandler(dialogCaptureLost, nullptr);
    capture_setOpenedHandler(dialogCaptureOpened);
}
