/*
 * Forwards the capture's timer calls to the dialog, looked up anew on each call, so the table's
 * context stays null.
 */
#include "ui/dialog_timer.h"

#include "ui/CvlmirrorDlg.h"

namespace {

uint32_t startDialogTimer(void*, uint32_t timerId, int32_t periodMs, CaptureTimerCallback callback,
                          void* callbackContext)
{
    CvlmirrorDlg* dialog = CvlmirrorDlg::instance();
    // Success returns timerId itself, so an id of 0 would read as failure.
    if (dialog == nullptr || timerId == 0)
        return 0;
    dialog->startCaptureTimer(periodMs, callback, callbackContext);
    return timerId;
}

// The id is ignored; without a dialog nothing happens.
void stopDialogTimer(void*, uint32_t)
{
    if (CvlmirrorDlg* dialog = CvlmirrorDlg::instance())
        dialog->stopCaptureTimer();
}

}  // namespace

const CaptureTimer dialogCaptureTimer = {nullptr, startDialogTimer, stopDialogTimer};
