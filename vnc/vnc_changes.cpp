// Updates driven by the screen source's change reports.
//
// A reported change is compared and sent as soon as the viewer has a
// FramebufferUpdateRequest outstanding and the burst it came in is complete
// (the screen quiet for a moment), at most one update per
// VNC_MIN_UPDATE_INTERVAL_MS; only the reported area is read and compared.
// Changes reported while no request is outstanding (or while an update is
// still leaving) are gathered and go out with the next update.  Ticks only
// look at the clock: a slow-rhythm period (500 or 1000 ms) after the last
// check the whole frame is compared, so that a change the source failed to
// report shows within that period.
#include <poll.h>

#include <algorithm>

#include "common/vl_log.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_frame_source.h"

namespace {

constexpr int32_t VNC_SLOW_WAIT_BAND_SCAN_MS = 500;
constexpr int32_t VNC_SLOW_WAIT_WHOLE_FRAME_MS = 1000;

// Milliseconds between whole-frame checks while change reports drive the
// updates: the waits of the slow rhythms.
uint32_t vnc_safetyMs(const VncEngine& e)
{
    return e.pollMs >= 2 * VNC_TICK_MS ? VNC_SLOW_WAIT_WHOLE_FRAME_MS : VNC_SLOW_WAIT_BAND_SCAN_MS;
}

}  // namespace

int32_t vnc_reportTick(VncEngine& e, ServerPortTable* table)
{
    if (table == nullptr) {
        return 1;
    }
    const uint32_t now = vl_nowMs();
    if (now - e.screen.lastWholeCheckMs >= vnc_safetyMs(e)) {
        e.screen.lastWholeCheckMs = now;
        e.screen.changesUnknown = 1;
    }
    vnc_serviceUpdate(e);
    return 1;
}

namespace {

// The engine's deadline: the next update slot of some viewer, or a lossless
// refresh due.  Sessions an update ended are freed after it.
void vnc_onDeadline(void* context)
{
    VncEngine& e = *static_cast<VncEngine*>(context);
    vnc_serviceUpdate(e);
    vnc_reapSessions(e);
}

// Maps the source area [left, right) to the virtual columns whose samples
// lie in it: x samples source column x * src / v, so x runs from
// ceil(left * v / src) to ceil(right * v / src).
void vnc_sourceToVirtual(int32_t left, int32_t right, int32_t src, int32_t v, int32_t* first,
                         int32_t* end)
{
    *first = static_cast<int32_t>((int64_t{left} * v + src - 1) / src);
    *end = static_cast<int32_t>((int64_t{right} * v + src - 1) / src);
}

}  // namespace

int64_t vnc_clockUs(VncEngine& e)
{
    const uint32_t now = vl_nowMs();
    e.screen.burstClockUs += int64_t{static_cast<uint32_t>(now - e.screen.burstClockMs)} * 1000;
    e.screen.burstClockMs = now;
    return e.screen.burstClockUs;
}

void vnc_setChangeSource(VncEngine& e, VncTakeChanges takeChanges, void* context)
{
    if (takeChanges == nullptr) {
        vl_clearDeadline(vnc_onDeadline, &e);
    }
    e.screen.takeChanges = takeChanges;
    e.screen.changesContext = context;
    vnc_burstInit(&e.screen.burst, vnc_burstDefaults());
    e.screen.pending = CaptureChanges{};
    e.screen.changesUnknown = 1;
}

namespace {

int32_t vnc_sourceChangeFd(const VncFrameSource* source)
{
    return source->changeDescriptor != nullptr ? source->changeDescriptor(source->context) : -1;
}

// The engine's take-changes callback over a frame source: its reports.
int32_t vnc_sourceTakeChanges(void* context, CaptureChanges* out)
{
    const VncFrameSource* source = static_cast<const VncFrameSource*>(context);
    return source->takeChanges != nullptr ? source->takeChanges(source->context, out) : 0;
}

// The screen has news (context: the engine).
void vnc_onChangeReady(int32_t fd, int16_t /*events*/, void* context)
{
    VncEngine& e = *static_cast<VncEngine*>(context);
    vnc_serviceUpdate(e);
    vnc_reapSessions(e);
    if (e.screen.changeSource != nullptr && vnc_sourceChangeFd(e.screen.changeSource) != fd) {
        vl_log("capture: the screen stopped reporting changes, comparing the picture instead\n");
        vnc_stopChangeReports(e);
    }
}

}  // namespace

void vnc_startChangeReports(VncEngine& e, const VncFrameSource* source)
{
    vnc_stopChangeReports(e);
    const int32_t fd = source != nullptr ? vnc_sourceChangeFd(source) : -1;
    if (fd >= 0 && vl_watchDescriptor(fd, POLLIN, vnc_onChangeReady, &e)) {
        e.screen.changeSource = source;
        e.screen.changeFd = fd;
        vnc_setChangeSource(e, vnc_sourceTakeChanges, const_cast<VncFrameSource*>(source));
    }
}

void vnc_stopChangeReports(VncEngine& e)
{
    if (e.screen.changeSource != nullptr) {
        vl_unwatchDescriptor(e.screen.changeFd);
        e.screen.changeSource = nullptr;
        e.screen.changeFd = -1;
    }
    vnc_setChangeSource(e, nullptr, nullptr);  // and its deadline
}

namespace {

// Whether s can take an update now: a viewer past its handshake with its
// buffers, a request waiting and nothing still leaving.
bool vnc_canTakeUpdate(const VncEngine& e, const VncSession& s)
{
    return vnc_live(s) && s.connection->state == VNC_STATE_RUNNING && s.vFrame != nullptr &&
           s.sendBuf != nullptr && e.screen.prevFrame != nullptr && s.requestPending &&
           !vnc_outputPending(s);
}

// The least of a wait wanted so far (-1: none) and another.
void vnc_wantWait(int32_t* wait, int32_t ms)
{
    if (*wait < 0 || ms < *wait) {
        *wait = ms;
    }
}

// Compares what the reports named (the whole frame when they are not
// known), once, for every session.
void vnc_compareReported(VncEngine& e)
{
    VncScreen& sc = e.screen;
    if (sc.changesUnknown != 0) {
        if (sc.grabFrame != nullptr) {
            sc.srcFrame = sc.grabFrame(sc.grabContext, 0, 0, sc.srcWidth, sc.srcHeight);
        }
        vnc_checkArea(e, 0, 0, sc.vWidth, sc.vHeight);
        sc.lastWholeCheckMs = vl_nowMs();
    } else if (sc.pending.count > 0) {
        // Read only the bounding box of what was reported, then compare
        // each reported area where the virtual display samples it.
        CaptureRect box = sc.pending.rects[0];
        for (int32_t i = 1; i < sc.pending.count; ++i) {
            const CaptureRect& r = sc.pending.rects[i];
            box = CaptureRect{std::min(box.left, r.left), std::min(box.top, r.top),
                              std::max(box.right, r.right), std::max(box.bottom, r.bottom)};
        }
        if (sc.grabFrame != nullptr) {
            sc.srcFrame = sc.grabFrame(sc.grabContext, box.left, box.top, box.right - box.left,
                                       box.bottom - box.top);
        }
        for (int32_t i = 0; i < sc.pending.count; ++i) {
            const CaptureRect& r = sc.pending.rects[i];
            int32_t x0, x1, y0, y1;
            vnc_sourceToVirtual(std::max(r.left, 0), std::min(r.right, sc.srcWidth), sc.srcWidth,
                                sc.vWidth, &x0, &x1);
            vnc_sourceToVirtual(std::max(r.top, 0), std::min(r.bottom, sc.srcHeight), sc.srcHeight,
                                sc.vHeight, &y0, &y1);
            vnc_checkArea(e, x0, y0, x1, y1);
        }
    }
    sc.pending = CaptureChanges{};
    sc.changesUnknown = 0;
}

}  // namespace

void vnc_serviceUpdate(VncEngine& e)
{
    VncScreen& sc = e.screen;
    if (sc.takeChanges == nullptr) {
        return;
    }
    // Takes the source's news first, whatever happens next: what made its
    // descriptor readable is drained, and reports that arrived while a grab
    // waited for the screen are not left behind.
    CaptureChanges news{};
    if (sc.takeChanges(sc.changesContext, &news) == 0 || news.unknown) {
        sc.changesUnknown = 1;
    }
    for (int32_t i = 0; i < news.count; ++i) {
        capture_addChange(&sc.pending, news.rects[i]);
    }
    const int64_t nowUs = vnc_clockUs(e);
    if (news.count > 0) {
        vnc_burstNote(&sc.burst, nowUs);
    }
    if (sc.srcWidth <= 0 || sc.srcHeight <= 0) {
        return;
    }

    // Which viewers take an update now.  The others wait for their next
    // request or for their queue to empty (their marks keep what the
    // compare finds meanwhile), or for the time the loop is asked to come
    // back at.
    const bool hasNews = sc.changesUnknown != 0 || sc.pending.count > 0;
    const int64_t burstDueUs = vnc_burstDueUs(sc.burst);
    // At most VNC_MAX_SESSIONS: no allocation on this path, which every
    // change report takes.
    VncSession* ready[VNC_MAX_SESSIONS];
    size_t readyCount = 0;
    int32_t wait = -1;
    for (VncSession* sp : e.sessions) {
        VncSession& s = *sp;
        if (!vnc_canTakeUpdate(e, s)) {
            continue;
        }
        // A non-incremental request, and changes an earlier request for a
        // smaller area left marked, are answered as soon as the interval
        // allows.
        if (!hasNews && s.fullRefresh == 0 && !s.requestWhole && !vnc_changesWait(s)) {
            // Nothing changed; an area sent with JPEG may be due for its
            // lossless refresh, now or later.
            const int32_t refresh = vnc_refreshWait(s);
            if (refresh > 0) {
                vnc_wantWait(&wait, refresh);
            }
            if (refresh != 0) {
                continue;
            }
        }
        const uint32_t sinceLast = vl_nowMs() - s.lastUpdateMs;
        if (sinceLast < static_cast<uint32_t>(VNC_MIN_UPDATE_INTERVAL_MS)) {
            vnc_wantWait(&wait, VNC_MIN_UPDATE_INTERVAL_MS - static_cast<int32_t>(sinceLast));
            continue;
        }
        // A picture drawn in pieces (a large image reaches the X server in
        // requests of about 100 rows, each reported on its own) leaves
        // whole: reported changes wait until the screen has been quiet for a
        // moment.
        const bool whole = s.fullRefresh != 0 || sc.changesUnknown != 0 || s.requestWhole;
        if (!whole && burstDueUs > nowUs) {
            vnc_wantWait(&wait, static_cast<int32_t>((burstDueUs - nowUs + 999) / 1000));
            continue;
        }
        if (readyCount < VNC_MAX_SESSIONS) {
            ready[readyCount++] = sp;
        }
    }
    if (wait >= 0) {
        vl_setDeadline(wait, vnc_onDeadline, &e);
    }
    if (readyCount == 0) {
        return;
    }
    vnc_burstTake(&sc.burst);
    vnc_compareReported(e);
    for (size_t i = 0; i < readyCount; ++i) {
        VncSession& s = *ready[i];
        if (!vnc_canTakeUpdate(e, s)) {
            continue;  // ended meanwhile
        }
        if (s.fullRefresh != 0) {
            vnc_checkFrame(e, s, 0);  // all of the compared frame, for s
        }
        vnc_sendUpdate(e, s, 1);
    }
}
