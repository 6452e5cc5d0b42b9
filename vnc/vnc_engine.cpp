// The engine record, the two source pixel formats, and the operations that
// configure the engine at start-up, release its buffers at restart and end a
// viewer's connection that an update left out of step.
#include "vnc/vnc_engine.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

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
    e.session.dirtyBands.assign(bands, 0);
    e.session.tileColumns = vWidth > 0 ? (vWidth + VNC_TILE_COLUMNS - 1) / VNC_TILE_COLUMNS : 0;
    e.session.dirtyTiles.assign(bands * static_cast<size_t>(e.session.tileColumns), 0);
    e.session.bandFirstRow.assign(bands, -1);
    e.session.bandLastRow.assign(bands, -1);
    e.session.pending = CaptureChanges{};
    e.session.changesUnknown = 1;
}

void vnc_clearMarks(VncEngine& e)
{
    std::fill(e.session.dirtyBands.begin(), e.session.dirtyBands.end(), 0);
    std::fill(e.session.dirtyTiles.begin(), e.session.dirtyTiles.end(), 0);
    std::fill(e.session.bandFirstRow.begin(), e.session.bandFirstRow.end(), -1);
    std::fill(e.session.bandLastRow.begin(), e.session.bandLastRow.end(), -1);
}

void vnc_noteRequest(VncEngine& e, int32_t incremental, int32_t x, int32_t y, int32_t width,
                     int32_t height)
{
    const int32_t x0 = std::clamp(x, 0, std::max(e.screen.vWidth, 0));
    const int32_t y0 = std::clamp(y, 0, std::max(e.screen.vHeight, 0));
    const int32_t x1 = std::clamp(x + width, x0, std::max(e.screen.vWidth, 0));
    const int32_t y1 = std::clamp(y + height, y0, std::max(e.screen.vHeight, 0));
    VncRect area{x0, y0, x1 - x0, y1 - y0};
    VncViewer& v = e.session;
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

void vnc_answerWholeRequest(VncEngine& e)
{
    if (!e.session.requestWhole || vnc_outputPending(e) || e.session.connection == nullptr)
        return;
    // A whole check that leaves the band scan where it was.
    const int32_t band = e.session.scanBand;
    e.session.scanBand = -1;
    vnc_checkFrame(e, 0);
    e.session.scanBand = band;
    vnc_sendUpdate(e, 1);
}

void vnc_setHandlers(VncEngine& e, VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, void* grabContext, int32_t pollMs, int32_t idleMinutes)
{
    // Checks come on ticks: the interval is whole ticks, at least one.
    e.pollMs = std::max(pollMs / VNC_TICK_MS, 1) * VNC_TICK_MS;
    e.session.waitMs = e.pollMs;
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
    free(e.session.sendBuf);
    free(e.session.vFrame);
    e.screen.prevFrame = nullptr;
    e.session.sendBuf = nullptr;
    e.session.vFrame = nullptr;
    e.session.fbCapacity = 0;
    vncEncoderZlib.end(e);
    free(e.session.zlibIn);
    free(e.session.colourTable);
    e.session.zlibIn = nullptr;
    e.session.colourTable = nullptr;
    e.session.savedFormat[0] = 0;
}

void vnc_dropViewer(VncEngine& e)
{
    vnc_endViewer(e, nullptr, e.session.clientSock, VNC_END_ERROR,
                  "Viewer dropped: update could not be completed\n");
}

void vnc_resetEngine(VncEngine& e)
{
    vnc_stopChangeReports(e);
    vnc_endViewer(e, nullptr, -1, VNC_END_RELEASE, nullptr);
    e = VncEngine{};
    e.session.clientSock = -1;
}

void vnc_endViewer(VncEngine& e, ServerPortTable* table, int32_t sock, VncEndKind kind,
                   const char* line)
{
    if (line != nullptr)
        vl_log("%s", line);
    // The wait for room to write ends with the viewer, whoever closes its
    // socket.
    if (e.session.roomWatched && e.session.clientSock >= 0)
        vl_unwatchDescriptor(e.session.clientSock);
    if (sock >= 0)
        vl_closeClient(table, sock);
    e.session.clientSock = -1;
    vncEncoderZlib.end(e);
    vncEncoderTight.end(e);
    // The zlib staging and choice were the viewer's.
    free(e.session.zlibIn);
    e.session.zlibIn = nullptr;
    e.session.useZlib = 0;
    // The marks and the queued bytes belonged to this viewer; the next one
    // starts with a forced full check.  The assignment gives the queue's
    // memory back.
    vnc_clearMarks(e);
    vnc_resetViewer(e.session);
    if (kind == VNC_END_CLOSED) {
        if (e.session.connection != nullptr)
            memset(e.session.connection, 0, sizeof *e.session.connection);
    } else {
        free(e.session.connection);
        e.session.connection = nullptr;
    }
    if (kind == VNC_END_RELEASE)
        vnc_releaseBuffers(e);
}
