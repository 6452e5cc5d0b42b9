#include "app/vlmirror/headless.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include "app/vlmirror/live_services.h"
#include "common/vl_log.h"
#include "ui/panel.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signalNumber)
{
    stopSignal = signalNumber;
}

// The capture's periodic timer, run by the loop below.
int32_t timerPeriodMs = 0;
void (*timerCallback)() = nullptr;

void startTimer(int32_t periodMs, void (*callback)())
{
    timerPeriodMs = periodMs;
    timerCallback = callback;
}

void stopTimer()
{
    timerCallback = nullptr;
}

const FrontTimer headlessTimer = {startTimer, stopTimer};

void printStatus(const char* text, void*)
{
    vl_log("%s\n", text);
}

void addMilliseconds(timespec* t, int32_t ms)
{
    t->tv_nsec += static_cast<long>(ms) * 1000000L;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a signal ends the wait at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int vlmirror_runHeadless(const VlmirrorOptions& options)
{
    static ScreenSource source;
    source.display = options.display.c_str();
    source.syntheticWidth = options.syntheticWidth;
    source.syntheticHeight = options.syntheticHeight;

    installSignalHandlers();
    panel_setStatusSink(printStatus, nullptr);
    live_bind(&headlessTimer, &source);
    panel_reset();

    if (options.resolutionIndex >= 0)
        OnResolutionSelected(options.resolutionIndex);
    OnFitToScreen(options.fit);
    panelState.allowAnyViewer = options.allowAnyViewer;

    OnStart(options.receiver.c_str());
    if (panelState.serverStarted != 1)
        return 1;

    // The timer's firings, one service-loop iteration each, on this thread.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stopSignal) {
        addMilliseconds(&next, timerPeriodMs > 0 ? timerPeriodMs : 150);
        int result;
        do {
            result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        } while (result == EINTR && !stopSignal);
        if (stopSignal)
            break;
        if (timerCallback)
            timerCallback();
        // After a long iteration, wait a whole period from now rather than
        // firing several times in a row.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now;
    }
    OnStop();
    panel_setStatusSink(nullptr, nullptr);
    return 0;
}
