#include "app/vlmirror/headless.h"

#include <signal.h>

#include "capture/capture.h"
#include "capture/capture_cli.h"
#include "capture/capture_loop.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "ui/panel.h"
#include "ui/panel_live.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signalNumber) { stopSignal = signalNumber; }

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a signal ends the loop's wait at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void printStatus(const char* text, void*) { vl_logUser("%s\n", text); }

}  // namespace

int vlmirror_runHeadless(const VlmirrorOptions& options)
{
    // The capture's timer: a plain loop on this thread instead of a window
    // timer.
    static CaptureLoopTimer loop;
    capture_loopTimerInit(&loop);

    const char* display = options.display.empty() ? nullptr : options.display.c_str();
    CaptureSourceSpec source = capture_specForKind(
        options.source, display, CAPTURE_X_AUTO,
        options.syntheticWidth > 0 ? options.syntheticWidth : CAPTURE_SYNTH_WIDTH,
        options.syntheticHeight > 0 ? options.syntheticHeight : CAPTURE_SYNTH_HEIGHT);
    source.monitorName = options.monitor.empty() ? nullptr : options.monitor.c_str();
    source.noPointer = options.noPointer;
    // A monitor the display does not have is a wrong argument: one line
    // lists the monitors it has.
    if (source.ops == &captureX11Source && source.monitorName != nullptr &&
        capture_x11MonitorKnown(display, source.monitorName) == 0)
        return 2;

    installSignalHandlers();
    panel_setStatusSink(printStatus, nullptr);
    panel_bindLive(&loop.timer, source);
    panel_reset();

    if (options.resolutionIndex >= 0)
        OnResolutionSelected(options.resolutionIndex);
    OnFitToScreen(options.fit);
    panelState.allowAnyViewer = options.allowAnyViewer;
    OnLetBrowsersWatch(options.web);

    OnStart(options.receiver.c_str());
    if (panelState.starting == 1) {
        // The screen's opening waits (the desktop's picker): the loop serves
        // it, and a signal ends the Start, taking the question back.
        const int32_t opened = capture_waitOpened(&stopSignal);
        if (opened == CAPTURE_PENDING) {
            OnStop();
            panel_setStatusSink(nullptr, nullptr);
            return 0;
        }
        OnCaptureOpened(opened);
    }
    if (panelState.serverStarted != 1) {
        panel_setStatusSink(nullptr, nullptr);
        return 1;
    }
    capture_loopRun(&loop, &stopSignal);
    // A screen lost while serving ends the run with its status text.
    const char* lost = capture_lostStatus();
    if (lost != nullptr)
        OnCaptureLost(lost);
    else
        OnStop();
    panel_setStatusSink(nullptr, nullptr);
    return lost != nullptr ? 1 : 0;
}
