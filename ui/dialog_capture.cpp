#include "ui/dialog_capture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "ui/panel.h"

namespace {

// Runs inside a service-loop iteration: the run cannot end there, so it is
// ended from the event loop once that iteration has returned.
void dialogCaptureLost(const char* status)
{
    QTimer::singleShot(0, [status] { OnCaptureLost(status); });
}

void dialogPortalWait()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

void dialog_bindCapture()
{
    capture_setLostHandler(dialogCaptureLost);
    capture_setPortalWaitHook(dialogPortalWait);
}
