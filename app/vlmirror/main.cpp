// vlmirror: with no arguments the control dialog; with --receiver a run
// without a window; --screenshot saves the dialog's picture; --help and
// --version.  Diagnostic lines go to the log file (see log_file.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QPixmap>

#include "app/vlmirror/headless.h"
#include "app/vlmirror/log_file.h"
#include "app/vlmirror/options.h"
#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_version.h"
#include "ui/CvlmirrorApp.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/dialog_capture.h"
#include "ui/dialog_settings.h"
#include "ui/dialog_timer.h"
#include "ui/panel.h"
#include "ui/panel_live.h"
#include "vnc/vnc_lossy.h"

namespace {

// Shows the real dialog just long enough to take its picture, and returns the exit status. The
// path goes to standard output only after a successful save, so a script can read it from there.
int saveScreenshot(int argc, char** argv, const std::string& path)
{
    // Qt needs the application object before the first widget, so this line must stay above the
    // dialog.
    CvlmirrorApp app(argc, argv);
    CvlmirrorDlg dialog;
    dialog.show();
    // No event loop runs here, so the pending show and paint events are handled once by hand
    // before the grab.
    QApplication::processEvents();
    if (!dialog.grab().save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "vlmirror: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    VlmirrorOptions options;
    std::string error;
    if (!vlmirror_parseOptions(argc, argv, &options, &error)) {
        std::fputs(vlmirror_badOptionText(error).c_str(), stderr);
        return 2;
    }
    // The dialog and its picture need a display: say so before Qt aborts.
    if ((options.mode == VLMIRROR_DIALOG || options.mode == VLMIRROR_SCREENSHOT) &&
        !vlmirror_haveDisplay(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                              std::getenv("QT_QPA_PLATFORM"))) {
        std::fputs(vlmirror_noDisplayText(), stderr);
        return 2;
    }
    if (options.mode != VLMIRROR_HELP && options.mode != VLMIRROR_VERSION)
        vlmirror_setUpLogging(options.verbose);
    switch (options.mode) {
    case VLMIRROR_HELP:
        std::fputs(vlmirror_usage(), stdout);
        return 0;
    case VLMIRROR_VERSION:
        std::printf("vlmirror %s\n", VL_VERSION);
        return 0;
    case VLMIRROR_HEADLESS:
        return vlmirror_runHeadless(options);
    case VLMIRROR_SCREENSHOT:
        return saveScreenshot(argc, argv, options.screenshotPath);
    case VLMIRROR_DIALOG:
        break;
    }
    CaptureSourceSpec source =
        capture_specForKind(CAPTURE_SOURCE_AUTO, nullptr, CAPTURE_X_AUTO, 0, 0);
    source.noPointer = dialog_rememberedPointer() ? 0 : 1;
    if (dialog_rememberedLossless())
        vnc_setLossyAllowed(false);
    panel_bindLive(&dialogCaptureTimer, source);
    dialog_bindCapture();
    panel_reset();
    panelState.allowAnyViewer = options.allowAnyViewer;
    OnLetBrowsersWatch(options.web);
    CvlmirrorApp app(argc, argv);
    app.InitInstance();
    return 0;
}
