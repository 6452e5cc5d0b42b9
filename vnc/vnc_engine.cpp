// The engine record, the two source pixel formats, and the operations that
// configure the engine at start-up, release its buffers at restart and end a
// viewer's connection that an update left out of step.
#include "vnc/vnc_engine.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/vl_log.h"
#include "vnc/vnc_encoding.h"

const SourcePixelFormat format32 = {32, 0, 255, 255, 255, 255, 0, 8, 16};
const SourcePixelFormat format16 = {16, 0, 255, 31, 63, 31, 11, 5, 0};

VncEngine vncEngine;

// Bands for a display of vHeight rows: the classic 40, or one per 50 rows
// when the display is taller than 2000 rows.
static size_t vnc_bandCount(int32_t vHeight)
{
    int64_t bands = (static_cast<int64_t>(vHeight) + VNC_BAND_ROWS - 1) / VNC_BAND_ROWS;
    if (bands < VNC_MIN_BANDS)
        bands = VNC_MIN_BANDS;
    return static_cast<size_t>(bands);
}

void vnc_setDisplay(VncEngine& e, int32_t srcHeight, int32_t srcWidth, int32_t srcBpp,
                    int32_t vHeight, int32_t vWidth)
{
    e.screen.srcHeight = srcHeight;
    e.screen.srcWidth = srcWidth;
    e.screen.vHeight = vHeight;
    e.screen.vWidth = vWidth;
    e.screen.srcFrame = nullptr;
    e.screen.srcFormat = (srcBpp == 16) ? &format16 : &format32;
    const size_t bands = vnc_bandCount(vHeight);
    e.screen.tileColumns = vWidth > 0 ? (vWidth + VNC_TILE_COLUMNS - 1) / VNC_TILE_COLUMNS : 0;
    e.screen.checkBands.assign(bands, 0);
    e.screen.checkTiles.assign(bands * static_cast<size_t>(e.screen.tileColumns), 0);
    e.screen.checkFirstRow.assign(bands, -1);
    e.screen.checkLastRow.assign(bands, -1);
    e.screen.pending = CaptureChanges{};
    e.screen.changesUnknown = 1;
    for (VncSession* s : e.sessions)
        vnc_sizeMarks(e, *s);
}

void vnc_sizeMarks(const VncEngine& e, VncSession& s)
{
    const size_t bands = e.screen.checkBands.size();
    s.tileColumns = e.screen.tileColumns;
    s.dirtyBands.assign(bands, 0);
    s.dirtyTiles.assign(bands * static_cast<size_t>(s.tileColumns), 0);
    s.bandFirstRow.assign(bands, -1);
    s.bandLastRow.assign(bands, -1);
}

void vnc_clearMarks(VncSession& s)
{
    std::fill(s.dirtyBands.begin(), s.dirtyBands.end(), 0);
    std::fill(s.dirtyTiles.begin(), s.dirtyTiles.end(), 0);
    std::fill(s.bandFirstRow.begin(), s.bandFirstRow.end(), -1);
    std::fill(s.bandLastRow.begin(), s.bandLastRow.end(), -1);
}

void vnc_setViewerLimit(VncEngine& e, int32_t maxViewers)
{
    e.maxViewers = std::clamp(maxViewers, 1, VNC_MAX_VIEWERS);
}

void vnc_setKeeper(VncEngine& e, uint32_t keeperAddress) { e.keeperAddress = keeperAddress; }

VncSession* vnc_addSession(VncEngine& e, int32_t sock)
{
    if (e.sessions.size() >= static_cast<size_t>(VNC_MAX_SESSIONS))
        return nullptr;
    VncSession* s = new (std::nothrow) VncSession;
    if (s == nullptr)
        return nullptr;
    s->connection = static_cast<VncConnection*>(calloc(1, sizeof(VncConnection)));
    if (s->connection == nullptr) {
        delete s;
        return nullptr;
    }
    s->clientSock = sock;
    s->waitMs = e.pollMs;
    vnc_sizeMarks(e, *s);
    e.sessions.push_back(s);
    return s;
}

VncSession* vnc_sessionFor(VncEngine& e, int32_t sock)
{
    if (sock < 0)
        return nullptr;
    for (VncSession* s : e.sessions) {
        if (vnc_live(*s) && s->clientSock == sock)
            return s;
    }
    return nullptr;
}

int32_t vnc_viewerCount(const VncEngine& e, bool withKeeper)
{
    int32_t count = 0;
    for (const VncSession* s : e.sessions) {
        if (vnc_live(*s) && s->counted && (withKeeper || !s->keeper))
            ++count;
    }
    return count;
}

namespace {

// Frees what a session holds; it must have ended.
void vnc_freeSession(VncSession* s)
{
    free(s->vFrame);
    free(s->sendBuf);
    free(s->zlibIn);
    free(s->colourTable);
    free(s->connection);
    delete s;
}

}  // namespace

void vnc_reapSessions(VncEngine& e)
{
    auto ended = std::stable_partition(e.sessions.begin(), e.sessions.end(),
                                       [](const VncSession* s) { return vnc_live(*s); });
    for (auto it = ended; it != e.sessions.end(); ++it)
        vnc_freeSession(*it);
    e.sessions.erase(ended, e.sessions.end());
}

void vnc_noteRequest(VncEngine& e, VncSession& s, int32_t incremental, int32_t x, int32_t y,
                     int32_t width, int32_t height)
{
    const int32_t x0 = std::clamp(x, 0, std::max(e.screen.vWidth, 0));
    const int32_t y0 = std::clamp(y, 0, std::max(e.screen.vHeight, 0));
    const int32_t x1 = std::clamp(x + width, x0, std::max(e.screen.vWidth, 0));
    const int32_t y1 = std::clamp(y + height, y0, std::max(e.screen.vHeight, 0));
    VncRect area{x0, y0, x1 - x0, y1 - y0};
    VncViewer& v = s;
    const VncRect& was = v.requestArea;
    if (v.requestPending && was.width > 0 && was.height > 0) {
        if (area.width <= 0 || area.height <= 0) {
            area = was;
        } else {
            const int32_t left = std::min(was.x, area.x);
            const int32_t top = std::min(was.y, area.y);
            const int32_t right = std::max(was.x + was.width, area.x + area.width);
            const int32_t bottom = std::max(was.y + was.height, area.y + area.height);
            area = VncRect{left, top, right - left, bottom - top};
        }
    }
    // A non-incremental request for nothing (an empty area) asks for no
    // update; it waits like an incremental one.
    const bool whole = incremental == 0 && area.width > 0 && area.height > 0;
    v.requestWhole = (v.requestPending && v.requestWhole) || whole;
    v.requestArea = area;
    v.requestPending = 1;
}

void vnc_answerWholeRequest(VncEngine& e, VncSession& s)
{
    if (!s.requestWhole || vnc_outputPending(s) || !vnc_live(s))
        return;
    // A whole check that leaves the band scan where it was.
    const int32_t band = s.scanBand;
    s.scanBand = -1;
    vnc_checkFrame(e, s, 0);
    s.scanBand = band;
    vnc_sendUpdate(e, s, 1);
}

void vnc_setHandlers(VncEngine& e, VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, void* grabContext, int32_t pollMs, int32_t idleMinutes)
{
    // Checks come on ticks: the interval is whole ticks, at least one.
    e.pollMs = std::max(pollMs / VNC_TICK_MS, 1) * VNC_TICK_MS;
    for (VncSession* s : e.sessions)
        s->waitMs = e.pollMs;
    // In 64 bits: -w takes any number, and minutes x 1200 passes 2^31 from
    // about 1.79 million minutes on; such a limit is never reached anyway.
    const int64_t idleLimit = int64_t{idleMinutes} * 1200;
    e.idleLimit = static_cast<int32_t>(std::clamp<int64_t>(idleLimit, INT32_MIN, INT32_MAX));
    e.idleLimitMs = idleMinutes > 0 ? int64_t{idleMinutes} * 60000 : 0;
    e.screen.keyHandler = keyHandler;
    e.screen.pointerHandler = pointerHandler;
    e.screen.grabFrame = grabFrame;
    e.screen.grabContext = grabContext;
    if (grabFrame != nullptr)
        e.screen.srcFrame = grabFrame(grabContext, 0, 0, e.screen.srcWidth, e.screen.srcHeight);
}

void vnc_releaseBuffers(VncEngine& e)
{
    free(e.screen.prevFrame);
    e.screen.prevFrame = nullptr;
}

void vnc_dropViewer(VncEngine& e, VncSession& s)
{
    vnc_endViewer(e, s, nullptr, s.clientSock, "Viewer dropped: update could not be completed\n");
}

void vnc_resetEngine(VncEngine& e)
{
    vnc_stopChangeReports(e);
    for (VncSession* s : e.sessions) {
        if (vnc_live(*s))
            vnc_endViewer(e, *s, nullptr, -1, nullptr);
    }
    vnc_reapSessions(e);
    vnc_releaseBuffers(e);
    e = VncEngine{};
}

void vnc_endViewer(VncEngine& e, VncSession& s, ServerPortTable* table, int32_t sock,
                   const char* line)
{
    if (!vnc_live(s))
        return;
    if (line != nullptr)
        vl_log("%s", line);
    // The wait for room to write ends with the viewer, whoever closes its
    // socket.
    if (s.roomWatched && s.clientSock >= 0)
        vl_unwatchDescriptor(s.clientSock);
    s.roomWatched = false;
    if (sock >= 0)
        vl_closeClient(table != nullptr ? table : e.table, sock);
    s.clientSock = -1;
    vncEncoderZlib.end(e, s);
    vncEncoderTight.end(e, s);
    free(s.connection);
    s.connection = nullptr;
    // The queued bytes go now; the rest when the session is reaped.
    s.outBuf = std::vector<uint8_t>{};
    s.outSent = 0;
}
