// Updates driven by the screen source's change reports.
//
// A reported change is compared and sent as soon as the viewer has a
// FramebufferUpdateRequest outstanding and the burst it came in is complete
// (the screen quiet for a moment), at most one update per
// VNC_MIN_UPDATE_INTERVAL_MS; only the reported area is read and compared.
// Changes reported while no request is outstanding (or while an update is
// still leaving) are gathered and go out with the next update.  Ticks only
// count: every slow-rhythm period (10 or 20 ticks) the whole frame is
// compared, so that a change the source failed to report shows within that
// period.
#include <poll.h>

#include <algorithm>

#include "common/vl_log.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_frame_source.h"

namespace {

constexpr int32_t VNC_SLOW_WAIT_BAND_SCAN = 10;
constexpr int32_t VNC_SLOW_WAIT_WHOLE_FRAME = 20;

// Ticks between whole-frame checks while change reports drive the updates:
// the waits of the slow rhythms.
int32_t vnc_safetyTicks(const VncEngine& e)
{
    return e.pollTicks >= 2 ? VNC_SLOW_WAIT_WHOLE_FRAME : VNC_SLOW_WAIT_BAND_SCAN;
}

}  // namespace

int32_t vnc_reportTick(VncEngine& e, ServerPortTable* table)
{
    VncConnection* c = e.connection;
    if (c == nullptr || table == nullptr) {
        return 1;
    }
    ++c->ticks;
    if (c->ticks >= vnc_safetyTicks(e)) {
        c->ticks = 0;
        e.viewer.changesUnknown = 1;
    }
    vnc_serviceUpdate(e);
    return 1;
}

namespace {

// The engine's deadline: the next update slot, or a lossless refresh due.
void vnc_onDeadline(void* context) { vnc_serviceUpdate(*static_cast<VncEngine*>(context)); }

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
    e.burstClockUs += int64_t{static_cast<uint32_t>(now - e.burstClockMs)} * 1000;
    e.burstClockMs = now;
    return e.burstClockUs;
}

void vnc_setChangeSource(VncEngine& e, VncTakeChanges takeChanges, void* context)
{
    if (takeChanges == nullptr) {
        vl_clearDeadline(vnc_onDeadline, &e);
    }
    e.takeChanges = takeChanges;
    e.changesContext = context;
    vnc_burstInit(&e.burst, vnc_burstDefaults());
    e.viewer.pending = CaptureChanges{};
    e.viewer.changesUnknown = 1;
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
    if (e.changeSource != nullptr && vnc_sourceChangeFd(e.changeSource) != fd) {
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
        e.changeSource = source;
        e.changeFd = fd;
        vnc_setChangeSource(e, vnc_sourceTakeChanges, const_cast<VncFrameSource*>(source));
    }
}

void vnc_stopChangeReports(VncEngine& e)
{
    if (e.changeSource != nullptr) {
        vl_unwatchDescriptor(e.changeFd);
        e.changeSource = nullptr;
        e.changeFd = -1;
    }
    vnc_setChangeSource(e, nullptr, nullptr);  // and its deadline
}

void vnc_serviceUpdate(VncEngine& e)
{
    if (e.takeChanges == nullptr) {
        return;
    }
    // Takes the source's news first, whatever happens next: what made its
    // descriptor readable is drained, and reports that arrived while a grab
    // waited for the screen are not left behind.
    CaptureChanges news{};
    if (e.takeChanges(e.changesContext, &news) == 0 || news.unknown) {
        e.viewer.changesUnknown = 1;
    }
    for (int32_t i = 0; i < news.count; ++i) {
        capture_addChange(&e.viewer.pending, news.rects[i]);
    }
    const int64_t nowUs = vnc_clockUs(e);
    if (news.count > 0) {
        vnc_burstNote(&e.burst, nowUs);
    }

    VncConnection* c = e.connection;
    if (c == nullptr || c->state != VNC_STATE_RUNNING || e.vFrame == nullptr ||
        e.sendBuf == nullptr || e.prevFrame == nullptr || e.srcWidth <= 0 || e.srcHeight <= 0) {
        return;
    }
    if (!e.viewer.requestPending || vnc_outputPending(e)) {
        return;  // the changes wait for the next request, or for the queue to empty
    }
    const bool whole = e.fullRefresh != 0 || e.viewer.changesUnknown != 0;
    // A non-incremental request, and changes an earlier request for a
    // smaller area left marked, are answered as soon as the interval allows.
    if (!whole && e.viewer.pending.count == 0 && !e.viewer.requestWhole && !vnc_changesWait(e)) {
        // Nothing changed; an area sent with JPEG may be due for its
        // lossless refresh, now or later.
        const int32_t refresh = vnc_refreshWait(e);
        if (refresh > 0) {
            vl_setDeadline(refresh, vnc_onDeadline, &e);
        }
        if (refresh != 0) {
            return;
        }
    }
    const uint32_t sinceLast = vl_nowMs() - e.viewer.lastUpdateMs;
    if (sinceLast < static_cast<uint32_t>(VNC_MIN_UPDATE_INTERVAL_MS)) {
        vl_setDeadline(VNC_MIN_UPDATE_INTERVAL_MS - static_cast<int32_t>(sinceLast), vnc_onDeadline,
                       &e);
        return;
    }

    // A picture drawn in pieces (a large image reaches the X server in
    // requests of about 100 rows, each reported on its own) leaves whole:
    // reported changes wait until the screen has been quiet for a moment.
    const int64_t burstDueUs = vnc_burstDueUs(e.burst);
    if (!whole && !e.viewer.requestWhole && burstDueUs > nowUs) {
        vl_setDeadline(static_cast<int32_t>((burstDueUs - nowUs + 999) / 1000), vnc_onDeadline, &e);
        return;
    }
    vnc_burstTake(&e.burst);

    if (whole) {
        e.scanBand = -1;
        vnc_checkFrame(e, 0);
    } else if (e.viewer.pending.count > 0) {
        // Read only the bounding box of what was reported, then compare
        // each reported area where the virtual display samples it.
        CaptureRect box = e.viewer.pending.rects[0];
        for (int32_t i = 1; i < e.viewer.pending.count; ++i) {
            const CaptureRect& r = e.viewer.pending.rects[i];
            box = CaptureRect{std::min(box.left, r.left), std::min(box.top, r.top),
                              std::max(box.right, r.right), std::max(box.bottom, r.bottom)};
        }
        if (e.grabFrame != nullptr) {
            e.srcFrame = e.grabFrame(e.grabContext, box.left, box.top, box.right - box.left,
                                     box.bottom - box.top);
        }
        for (int32_t i = 0; i < e.viewer.pending.count; ++i) {
            const CaptureRect& r = e.viewer.pending.rects[i];
            int32_t x0, x1, y0, y1;
            vnc_sourceToVirtual(std::max(r.left, 0), std::min(r.right, e.srcWidth), e.srcWidth,
                                e.vWidth, &x0, &x1);
            vnc_sourceToVirtual(std::max(r.top, 0), std::min(r.bottom, e.srcHeight), e.srcHeight,
                                e.vHeight, &y0, &y1);
            vnc_checkArea(e, x0, y0, x1, y1);
        }
    }
    e.viewer.pending = CaptureChanges{};
    e.viewer.changesUnknown = 0;
    vnc_sendUpdate(e, 1);
}
