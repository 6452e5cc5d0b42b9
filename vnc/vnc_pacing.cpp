// Update pacing: on every tick of a running connection with a request
// waiting, decide whether to only count, or to check the frame and send an
// update.  (The idle limit is
// timed on the loop's clock, vnc_checkTimeLimits, whatever the tick rate.)
//
// Without change reports from the screen source there are two rhythms.
// With a poll interval of 2 ticks or more every check covers the whole
// frame.  With 1 tick, quiet checks look at one band of 50 rows at a time,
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

// Quiet steps counted before the rhythm slows down.
constexpr int32_t VNC_QUIET_STEPS = 40;
// Wait of the slow rhythm: band scan, whole frame.
constexpr int32_t VNC_SLOW_WAIT_BAND_SCAN = 10;
constexpr int32_t VNC_SLOW_WAIT_WHOLE_FRAME = 20;


// The encoder may have ended the connection (an update it could not finish).
bool vnc_viewerGone(const VncEngine& e) { return e.session.connection == nullptr; }

void vnc_wholeFrameStep(VncEngine& e)
{
    e.session.scanBand = -1;
    vnc_checkFrame(e, 0);
    // Changes a request for a smaller area left marked wait as well.
    if (e.session.changeCount != 0 || vnc_changesWait(e)) {
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.quietChecks = 0;
        e.waitTicks = e.pollTicks;
    } else if (e.session.quietChecks > VNC_QUIET_STEPS) {
        e.waitTicks = VNC_SLOW_WAIT_WHOLE_FRAME;
    } else {
        ++e.session.quietChecks;
    }
}

void vnc_bandScanStep(VncEngine& e)
{
    const int32_t changeCountBefore = e.session.changeCount;
    if (e.waitTicks == 0) {
        e.waitTicks = e.pollTicks;
        e.session.changeCount = 1;
    }
    if (vnc_checkFrame(e, 0) != 0) {
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.waitTicks = e.pollTicks;
        e.session.quietChecks = 0;
    } else if (e.session.changeCount > 1 || e.session.changeCount != changeCountBefore) {
        e.session.scanBand = -1;
        vnc_checkFrame(e, 0);
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.waitTicks = e.pollTicks;
        e.session.quietChecks = 0;
    } else if (e.session.quietChecks > VNC_QUIET_STEPS) {
        e.waitTicks = VNC_SLOW_WAIT_BAND_SCAN;
        e.session.scanBand = -1;
        vnc_checkFrame(e, 0);
        vnc_sendUpdate(e, 1);
        if (vnc_viewerGone(e)) {
            return;
        }
        e.session.changeCount = 0;
    } else {
        ++e.session.quietChecks;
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
    // makes the next tick check (waitTicks 0).
    if (!e.session.requestPending) {
        if (c->ticks < e.waitTicks) {
            ++c->ticks;
        }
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
    if (c->ticks < e.waitTicks) {
        ++c->ticks;
        return 1;
    }
    if (e.pollTicks >= 2) {
        vnc_wholeFrameStep(e);
    } else {
        vnc_bandScanStep(e);
    }
    return 1;
}
