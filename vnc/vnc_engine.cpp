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
    e.srcHeight = srcHeight;
    e.srcWidth = srcWidth;
    e.vHeight = vHeight;
    e.vWidth = vWidth;
    e.srcFrame = nullptr;
    e.srcFormat = (srcBpp == 16) ? &format16 : &format32;
    const size_t bands = vnc_bandCount(vHeight);
    e.dirtyBands.assign(bands, 0);
    e.tileColumns = vWidth > 0 ? (vWidth + VNC_TILE_COLUMNS - 1) / VNC_TILE_COLUMNS : 0;
    e.dirtyTiles.assign(bands * static_cast<size_t>(e.tileColumns), 0);
    e.bandFirstRow.assign(bands, -1);
    e.bandLastRow.assign(bands, -1);
    e.viewer.pending = CaptureChanges{};
    e.viewer.changesUnknown = 1;
}

void vnc_clearMarks(VncEngine& e)
{
    std::fill(e.dirtyBands.begin(), e.dirtyBands.end(), 0);
    std::fill(e.dirtyTiles.begin(), e.dirtyTiles.end(), 0);
    std::fill(e.bandFirstRow.begin(), e.bandFirstRow.end(), -1);
    std::fill(e.bandLastRow.begin(), e.bandLastRow.end(), -1);
}

void vnc_noteRequest(VncEngine& e, int32_t incremental, int32_t x, int32_t y, int32_t width,
                     int32_t height)
{
    const int32_t x0 = std::clamp(x, 0, std::max(e.vWidth, 0));
    const int32_t y0 = std::clamp(y, 0, std::max(e.vHeight, 0));
    const int32_t x1 = std::clamp(x + width, x0, std::max(e.vWidth, 0));
    const int32_t y1 = std::clamp(y + height, y0, std::max(e.vHeight, 0));
    VncRect area{x0, y0, x1 - x0, y1 - y0};
    VncViewer& v = e.viewer;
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
    if (!e.viewer.requestWhole || vnc_outputPending(e) || e.connection == nullptr)
        return;
    // A whole check that leaves the band scan where it was.
    const int32_t band = e.scanBand;
    e.scanBand = -1;
    vnc_checkFrame(e, 0);
    e.scanBand = band;
    vnc_sendUpdate(e, 1);
}

void vnc_setHandlers(VncEngine& e, VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, void* grabContext, int32_t pollMs, int32_t idleMinutes)
{
    e.pollTicks = pollMs / 50;
    if (e.pollTicks == 0)
        e.pollTicks = 1;
    e.waitTicks = e.pollTicks;
    // In 64 bits: -w takes any number, and minutes x 1200 passes 2^31 from
    // about 1.79 million minutes on; such a limit is never reached anyway.
    const int64_t idleLimit = int64_t{idleMinutes} * 1200;
    e.idleLimit = static_cast<int32_t>(std::clamp<int64_t>(idleLimit, INT32_MIN, INT32_MAX));
    e.idleLimitMs = idleMinutes > 0 ? int64_t{idleMinutes} * 60000 : 0;
    e.keyHandler = keyHandler;
    e.pointerHandler = pointerHandler;
    e.grabFrame = grabFrame;
    e.grabContext = grabContext;
    if (grabFrame != nullptr)
        e.srcFrame = grabFrame(grabContext, 0, 0, e.srcWidth, e.srcHeight);
}

void vnc_releaseBuffers(VncEngine& e)
{
    free(e.prevFrame);
    free(e.sendBuf);
    free(e.vFrame);
    e.prevFrame = nullptr;
    e.sendBuf = nullptr;
    e.vFrame = nullptr;
    e.fbCapacity = 0;
    vncEncoderZlib.end(e);
    free(e.zlibIn);
    free(e.colourTable);
    e.zlibIn = nullptr;
    e.colourTable = nullptr;
    e.savedFormat[0] = 0;
}

void vnc_dropViewer(VncEngine& e)
{
    vnc_endViewer(e, nullptr, e.clientSock, VNC_END_ERROR,
                  "Viewer dropped: update could not be completed\n");
}

void vnc_resetEngine(VncEngine& e)
{
    vnc_stopChangeReports(e);
    vnc_endViewer(e, nullptr, -1, VNC_END_RELEASE, nullptr);
    e = VncEngine{};
    e.clientSock = -1;
}

void vnc_endViewer(VncEngine& e, ServerPortTable* table, int32_t sock, VncEndKind kind,
                   const char* line)
{
    if (line != nullptr)
        vl_log("%s", line);
    // The wait for room to write ends with the viewer, whoever closes its
    // socket.
    if (e.viewer.roomWatched && e.clientSock >= 0)
        vl_unwatchDescriptor(e.clientSock);
    if (sock >= 0)
        vl_closeClient(table, sock);
    e.clientSock = -1;
    vncEncoderZlib.end(e);
    vncEncoderTight.end(e);
    // The zlib staging and choice were the viewer's.
    free(e.zlibIn);
    e.zlibIn = nullptr;
    e.useZlib = 0;
    // The marks and the queued bytes belonged to this viewer; the next one
    // starts with a forced full check.  The assignment gives the queue's
    // memory back.
    vnc_clearMarks(e);
    e.viewer = VncViewer{};
    if (kind == VNC_END_CLOSED) {
        if (e.connection != nullptr)
            memset(e.connection, 0, sizeof *e.connection);
    } else {
        free(e.connection);
        e.connection = nullptr;
    }
    if (kind == VNC_END_RELEASE)
        vnc_releaseBuffers(e);
}
