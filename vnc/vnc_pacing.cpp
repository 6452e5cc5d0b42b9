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
bool vnc_quietLong(const VncEngine& e, uint32_t now)
{
    const int64_t period = int64_t{e.pollMs} + VNC_TICK_MS;
    return int64_t{now - e.session.quietSinceMs} > VNC_QUIET_STEPS * period;
}


// The encoder may have ended the connection (an update it could not finish).
bool vnc_viewerGone(const VncEngine& e) { return e.session.connection == nullptr; }

void vnc_wholeFrameStep(VncEngine& e, uint32_t now)
{
    e.session.scanBand = -1;
    vnc_checkFrame(e, 0);
    // Changes a request for a smaller area left marked wait as well.
    if (e.session.changeCount != 0 || vnc_changesWait(e)) {
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.quietSinceMs = now;
        e.session.waitMs = e.pollMs;
    } else if (vnc_quietLong(e, now)) {
        e.session.waitMs = VNC_SLOW_WAIT_WHOLE_FRAME_MS;
    } else {
        e.session.waitMs = e.pollMs;  // a quiet check keeps the poll rhythm
    }
}

void vnc_bandScanStep(VncEngine& e, uint32_t now)
{
    const int32_t changeCountBefore = e.session.changeCount;
    if (e.session.waitMs == 0) {
        e.session.waitMs = e.pollMs;
        e.session.changeCount = 1;
    }
    if (vnc_checkFrame(e, 0) != 0) {
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.waitMs = e.pollMs;
        e.session.quietSinceMs = now;
    } else if (e.session.changeCount > 1 || e.session.changeCount != changeCountBefore) {
        e.session.scanBand = -1;
        vnc_checkFrame(e, 0);
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.waitMs = e.pollMs;
        e.session.quietSinceMs = now;
    } else if (vnc_quietLong(e, now)) {
        e.session.waitMs = VNC_SLOW_WAIT_BAND_SCAN_MS;
        e.session.scanBand = -1;
        vnc_checkFrame(e, 0);
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.changeCount = 0;
    }
    if (e.session.scanBand == -1) {
        e.session.scanBand = 0;
    }
}

}  // namespace

int32_t vnc_tick(VncEngine& e, ServerPortTable* table)
{
    VncConnection* c = e.session.connection;
    if (c == nullptr || table == nullptr || e.session.vFrame == nullptr ||
        e.session.sendBuf == nullptr || e.screen.prevFrame == nullptr) {
        return 1;  // nothing to check against and nowhere to send from
    }

    // Nothing is checked or sent while no request waits: the next request
    // makes the next tick check (waitMs 0).
    if (!e.session.requestPending) {
        return 1;
    }
    // An area sent with JPEG that stood still goes out again losslessly,
    // whatever the rhythm.
    if (vnc_refreshWait(e) == 0 && !vnc_outputPending(e)) {
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return 1;
        }
    }
    const uint32_t now = vl_nowMs();
    if (int64_t{now - e.session.lastCheckMs} < int64_t{VNC_TICK_MS} + e.session.waitMs) {
        return 1;
    }
    if (e.pollMs >= 2 * VNC_TICK_MS) {
        vnc_wholeFrameStep(e, now);
    } else {
        vnc_bandScanStep(e, now);
    }
    return 1;
}
