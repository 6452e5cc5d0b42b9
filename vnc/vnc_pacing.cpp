// Update pacing: on every tick of a running connection with a request
// waiting, decide whether the session's next check is due, and then check
// the frame and send an update.  The check is due VNC_TICK_MS + waitMs after
// the last one, on the loop's clock.  (The idle limit is timed the same way,
// vnc_checkTimeLimits, whatever the tick rate.)
//
// Without change reports from the screen source there are two rhythms.
// With a poll interval of 100 ms or more every check covers the whole
// frame.  Below that, quiet checks look at one band of 50 rows at a time,
// and a change found there (or any viewer request) triggers a whole frame
// check and an update.  After a long quiet spell both slow down.
//
// With change reports from the screen source, vnc_changes.cpp paces the
// updates instead.
#include <unistd.h>

#include <cstdlib>

#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"

namespace {

// Quiet checks of the poll rhythm before the rhythm slows down.
constexpr int32_t VNC_QUIET_STEPS = 40;
// Wait of the slow rhythm: band scan, whole frame.
constexpr int32_t VNC_SLOW_WAIT_BAND_SCAN_MS = 500;
constexpr int32_t VNC_SLOW_WAIT_WHOLE_FRAME_MS = 1000;

// Whether the checks have found the screen quiet for longer than
// VNC_QUIET_STEPS checks of the poll rhythm take.
bool vnc_quietLong(const VncEngine& e, const VncSession& s, uint32_t now)
{
    const int64_t period = int64_t{e.pollMs} + VNC_TICK_MS;
    return int64_t{now - s.quietSinceMs} > VNC_QUIET_STEPS * period;
}


// The encoder may have ended the connection (an update it could not finish).
bool vnc_viewerGone(const VncSession& s) { return !vnc_live(s); }

void vnc_wholeFrameStep(VncEngine& e, VncSession& s, uint32_t now)
{
    s.scanBand = -1;
    vnc_checkFrame(e, s, 0);
    // Changes a request for a smaller area left marked wait as well.
    if (s.changeCount != 0 || vnc_changesWait(s)) {
        vnc_sendUpdate(e, s, 1);
        if (vnc_viewerGone(s)) {
            return;
        }
        s.quietSinceMs = now;
        s.waitMs = e.pollMs;
    } else if (vnc_quietLong(e, s, now)) {
        s.waitMs = VNC_SLOW_WAIT_WHOLE_FRAME_MS;
    } else {
        s.waitMs = e.pollMs;  // a quiet check keeps the poll rhythm
    }
}

void vnc_bandScanStep(VncEngine& e, VncSession& s, uint32_t now)
{
    const int32_t changeCountBefore = s.changeCount;
    if (s.waitMs == 0) {
        s.waitMs = e.pollMs;
        s.changeCount = 1;
    }
    if (vnc_checkFrame(e, s, 0) != 0) {
        vnc_sendUpdate(e, s, 1);
        if (vnc_viewerGone(s)) {
            return;
        }
        s.waitMs = e.pollMs;
        s.quietSinceMs = now;
    } else if (s.changeCount > 1 || s.changeCount != changeCountBefore) {
        s.scanBand = -1;
        vnc_checkFrame(e, s, 0);
        vnc_sendUpdate(e, s, 1);
        if (vnc_viewerGone(s)) {
            return;
        }
        s.waitMs = e.pollMs;
        s.quietSinceMs = now;
    } else if (vnc_quietLong(e, s, now)) {
        s.waitMs = VNC_SLOW_WAIT_BAND_SCAN_MS;
        s.scanBand = -1;
        vnc_checkFrame(e, s, 0);
        vnc_sendUpdate(e, s, 1);
        if (vnc_viewerGone(s)) {
            return;
        }
        s.changeCount = 0;
    }
    if (s.scanBand == -1) {
        s.scanBand = 0;
    }
}

}  // namespace

int32_t vnc_tick(VncEngine& e, VncSession& s, ServerPortTable* table)
{
    VncConnection* c = s.connection;
    if (c == nullptr || table == nullptr || s.vFrame == nullptr || s.sendBuf == nullptr ||
        e.screen.prevFrame == nullptr) {
        return 1;  // nothing to check against and nowhere to send from
    }

    // Nothing is checked or sent while no request waits: the next request
    // makes the next tick check (waitMs 0).
    if (!s.requestPending) {
        return 1;
    }
    // An area sent with JPEG that stood still goes out again losslessly,
    // whatever the rhythm.
    if (vnc_refreshWait(s) == 0 && !vnc_outputPending(s)) {
        vnc_sendUpdate(e, s, 1);
        if (vnc_viewerGone(s)) {
            return 1;
        }
    }
    const uint32_t now = vl_nowMs();
    if (int64_t{now - s.lastCheckMs} < int64_t{VNC_TICK_MS} + s.waitMs) {
        return 1;
    }
    if (e.pollMs >= 2 * VNC_TICK_MS) {
        vnc_wholeFrameStep(e, s, now);
    } else {
        vnc_bandScanStep(e, s, now);
    }
    return 1;
}
