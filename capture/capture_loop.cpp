// The loop-driven capture timer of the command-line programs.
#include "capture/capture_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "common/vl_number.h"
#include "net/vl_net.h"

namespace {

int64_t loop_nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t loop_start(void* context, uint32_t timerId, int32_t periodMs,
                    CaptureTimerCallback callback, void* callbackContext)
{
    CaptureLoopTimer* loop = static_cast<CaptureLoopTimer*>(context);
    if (callback == nullptr || periodMs <= 0 || timerId == 0) {
        return 0;
    }
    loop->callback = callback;
    loop->callbackContext = callbackContext;
    loop->timerId = timerId;
    loop->periodMs = periodMs;
    loop->nextDueMs = loop_nowMs() + periodMs;
    return timerId;
}

void loop_stop(void* context, uint32_t timerId)
{
    CaptureLoopTimer* loop = static_cast<CaptureLoopTimer*>(context);
    if (timerId == loop->timerId) {
        loop->callback = nullptr;
        loop->timerId = 0;
    }
}

}  // namespace

void capture_loopTimerInit(CaptureLoopTimer* loop)
{
    *loop = CaptureLoopTimer{};
    loop->timer.context = loop;
    loop->timer.start = loop_start;
    loop->timer.stop = loop_stop;
}

int64_t capture_loopRun(CaptureLoopTimer* loop, volatile sig_atomic_t* stop)
{
    int64_t calls = 0;
    while (loop->callback != nullptr && (stop == nullptr || *stop == 0) &&
           capture_lostStatus() == nullptr) {
        const int64_t now = loop_nowMs();
        const int64_t wait = loop->nextDueMs - now;
        if (wait > 0) {
            // Until the next firing the service loop waits for its sockets
            // and the screen's change reports and serves them as they come.
            // A signal cuts the wait short; the loop then looks at *stop.
            vl_serverIterate(static_cast<int32_t>(wait), 0);
            continue;
        }
        // Firings missed while a callback overran are skipped, not made up.
        loop->nextDueMs += loop->periodMs;
        if (loop->nextDueMs <= now) {
            loop->nextDueMs = now + loop->periodMs;
        }
        loop->callback(loop->callbackContext);
        ++calls;
    }
    return calls;
}

int32_t capture_waitOpened(volatile sig_atomic_t* stop)
{
    constexpr int32_t OPEN_WAIT_MS = 1000;
    while (captureState.opening && (stop == nullptr || *stop == 0)) {
        vl_serverIterate(OPEN_WAIT_MS, 0);
    }
    return captureState.opening ? CAPTURE_PENDING : captureState.openResult;
}
