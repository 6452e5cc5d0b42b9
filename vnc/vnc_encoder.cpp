// Update encoder: turns the runs of marked bands into one FramebufferUpdate
// of rectangles that cover the changed columns of each run, each in zlib
// encoding on the connection's one deflate stream (sync flush per
// rectangle) or raw.  The whole update is made into an output queue that is
// written as the viewer's socket takes it, so a slow viewer never holds the
// loop; it simply gets fewer, fresher updates.
//
// An update is either sent whole or the connection ends: once a message has
// started on the wire, or deflate has taken a rectangle's pixels into its
// dictionary, the viewer cannot be brought back in step any other way.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/vl_log.h"
#include "vnc/vnc_deflate_parallel.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_tight.h"
#include "vnc/vnc_wire.h"

namespace {

constexpr int32_t VNC_SEND_PIECE = 1228800;  // most bytes handed to one send call
// Deflate levels: the stream starts at 5; rectangles of at least
// VNC_FAST_DEFLATE_BYTES (a video area, a whole-screen refresh) are
// compressed at level 1, which takes under half the time for a slightly
// larger output.  While large rectangles compress poorly (to more than half,
// as video does), they use run-length matching only, which again halves the
// time and costs about a fifth more output; one that compresses well brings
// the full matching back.  deflateParams between rectangles keeps the one
// stream.
constexpr int VNC_DEFLATE_LEVEL = 5;
constexpr int VNC_FAST_DEFLATE_LEVEL = 1;
constexpr int32_t VNC_FAST_DEFLATE_BYTES = 64 * 1024;

// What one more rectangle costs on the wire: its header, the zlib length
// field and the sync-flush marker that ends its data.
constexpr int32_t VNC_RECT_COST = VNC_RECT_HEADER + 4 + 6;

// Most rectangles of changes held back for a later request.
constexpr size_t VNC_MOST_HELD_CHANGES = 64;
// Pieces an area sent with JPEG may fall into as updates send parts of it
// anew; past this it is kept as their bounding box.
constexpr size_t VNC_MOST_REFRESH_PIECES = 16;

VncSendFunction sendFunction = nullptr;

int32_t vnc_send(int32_t sock, const void* buffer, int32_t length)
{
    if (sendFunction != nullptr)
        return sendFunction(sock, buffer, length, 0);
    for (;;) {
        const ssize_t sent =
            send(sock, buffer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<int32_t>(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Room that deflate may need for n input bytes in one call ending with a
// sync flush, stream header included.  Literals cost at most 9 bits, blocks
// hold tens of thousands of symbols, and the flush adds an empty stored block,
// so this is above zlib's own conservative bound (about n + n/8 + n/64).
int64_t vnc_deflateRoom(int64_t n) { return n + (n >> 3) + (n >> 6) + 64; }

int32_t vnc_bytesPerPixel(int32_t bpp) { return bpp == 16 ? 2 : (bpp == 32 ? 4 : 1); }

using UpdateRect = VncRect;

// The rectangles for the marked bands: for each run of marked bands, the
// rows from the run's first changed row to its last, and for each span of
// changed tiles across the run one rectangle; two spans are kept apart when
// the gap between them would cost more than a rectangle of its own.  A band
// marked without tiles or rows counts as changed all over.
std::vector<UpdateRect> vnc_updateRects(const VncEngine& e, const VncSession& s,
                                        int32_t bytesPerPixel)
{
    const int32_t bandCount = static_cast<int32_t>(s.dirtyBands.size());
    const int32_t tileColumns = s.tileColumns;
    const bool tilesKnown = tileColumns > 0 &&
                            s.dirtyTiles.size() == static_cast<size_t>(bandCount) * tileColumns &&
                            s.bandFirstRow.size() == static_cast<size_t>(bandCount) &&
                            s.bandLastRow.size() == static_cast<size_t>(bandCount);
    std::vector<UpdateRect> rects;
    std::vector<uint8_t> runTiles;
    for (int32_t b = 0; b < bandCount; ++b) {
        if (s.dirtyBands[b] == 0)
            continue;
        int32_t last = b;
        while (last + 1 < bandCount && s.dirtyBands[last + 1] != 0)
            ++last;
        int32_t top = VNC_BAND_ROWS * b;
        int32_t bottom = VNC_BAND_ROWS * (last + 1);
        bool wholeWidth = !tilesKnown;
        if (tilesKnown) {
            runTiles.assign(static_cast<size_t>(tileColumns), 0);
            for (int32_t band = b; band <= last; ++band) {
                const uint8_t* tiles = s.dirtyTiles.data() +
                                       static_cast<size_t>(band) * tileColumns;
                bool any = false;
                for (int32_t t = 0; t < tileColumns; ++t) {
                    runTiles[t] |= tiles[t];
                    any = any || tiles[t] != 0;
                }
                wholeWidth = wholeWidth || !any || s.bandFirstRow[band] < 0;
            }
            if (!wholeWidth) {
                top = s.bandFirstRow[b];
                bottom = s.bandLastRow[last] + 1;
            }
        }
        if (bottom > e.screen.vHeight)
            bottom = e.screen.vHeight;
        const int32_t height = bottom > top ? bottom - top : 0;
        b = last;
        if (height == 0)
            continue;
        if (wholeWidth) {
            rects.push_back(UpdateRect{0, top, e.screen.vWidth, height});
            continue;
        }
        int32_t t = 0;
        int32_t spanStart = -1;
        int32_t spanEnd = -1;  // exclusive, in tiles
        for (; t <= tileColumns; ++t) {
            const bool marked = t < tileColumns && runTiles[t] != 0;
            if (!marked)
                continue;
            if (spanStart < 0) {
                spanStart = t;
            } else if (spanEnd < t) {
                // Keep the gap inside the rectangle when sending it costs
                // less than a rectangle header.
                const int64_t gapBytes = int64_t{t - spanEnd} * VNC_TILE_COLUMNS * height *
                                         bytesPerPixel;
                if (gapBytes > VNC_RECT_COST) {
                    const int32_t x = spanStart * VNC_TILE_COLUMNS;
                    rects.push_back(UpdateRect{x, top, spanEnd * VNC_TILE_COLUMNS - x, height});
                    spanStart = t;
                }
            }
            spanEnd = t + 1;
        }
        if (spanStart >= 0) {
            const int32_t x = spanStart * VNC_TILE_COLUMNS;
            int32_t end = spanEnd * VNC_TILE_COLUMNS;
            if (end > e.screen.vWidth)
                end = e.screen.vWidth;
            rects.push_back(UpdateRect{x, top, end - x, height});
        }
    }
    return rects;
}

}  // namespace

int32_t vnc_sendNow(int32_t sock, const void* buffer, int32_t length)
{
    return vnc_send(sock, buffer, length);
}

VncSendFunction vnc_setSendFunction(VncSendFunction function)
{
    VncSendFunction previous = sendFunction;
    sendFunction = function;
    return previous;
}

int32_t vnc_sendBufSize(int32_t fbSize)
{
    if (fbSize < 0)
        return 0;
    // One rectangle at a time is built behind the 4-byte message header:
    // rectangle header, length field, then its pixels raw or compressed.
    int64_t size = 4 + VNC_RECT_HEADER + 4 + vnc_deflateRoom(fbSize);
    return size > INT32_MAX ? 0 : static_cast<int32_t>(size);
}

int32_t vnc_copyRect(const VncEngine& e, const VncSession& s, int32_t x, int32_t y, int32_t rows,
                     int32_t width, uint8_t* dst)
{
    if (dst == nullptr || s.vFrame == nullptr)
        return 0;
    if (x < 0 || y < 0 || rows <= 0 || width <= 0 || x + width > e.screen.vWidth ||
        static_cast<int64_t>(y) + rows > e.screen.vHeight)
        return 0;
    const size_t bytes = static_cast<size_t>(vnc_bytesPerPixel(s.clientFormat.bpp));
    const size_t stride = static_cast<size_t>(e.screen.vWidth) * bytes;
    const size_t rowBytes = static_cast<size_t>(width) * bytes;
    const uint8_t* src = s.vFrame + static_cast<size_t>(y) * stride +
                         static_cast<size_t>(x) * bytes;
    if (rowBytes == stride) {
        memcpy(dst, src, rowBytes * static_cast<size_t>(rows));
    } else {
        for (int32_t r = 0; r < rows; ++r)
            memcpy(dst + r * rowBytes, src + r * stride, rowBytes);
    }
    return static_cast<int32_t>(rowBytes * static_cast<size_t>(rows));
}

int32_t vnc_zlibCompress(VncSession& s, const uint8_t* in, int32_t inLength, uint8_t* out,
                         int32_t outRoom)
{
    VncDeflateStream& stream = s.deflate;
    if (!s.zlibReady) {
        vnc_deflateStart(&stream, VNC_DEFLATE_LEVEL);
        s.zlibReady = 1;
        s.zlibLevel = VNC_DEFLATE_LEVEL;
        s.zlibStrategy = Z_DEFAULT_STRATEGY;
        s.zlibPoorRatio = 0;
    }
    if (inLength < 0 || outRoom <= 0)
        return 0;
    // The level and strategy apply from this rectangle on; large ones are
    // cut into blocks that the worker pool deflates at once.
    const bool large = inLength >= VNC_FAST_DEFLATE_BYTES;
    s.zlibLevel = large ? VNC_FAST_DEFLATE_LEVEL : VNC_DEFLATE_LEVEL;
    s.zlibStrategy = large && s.zlibPoorRatio ? Z_RLE : Z_DEFAULT_STRATEGY;
    stream.level = s.zlibLevel;
    stream.strategy = s.zlibStrategy;
    const int64_t written = vnc_deflateCompressTo(&stream, in, static_cast<size_t>(inLength), out,
                                                  static_cast<size_t>(outRoom));
    // A piece that failed or did not fit leaves the stream as it was: the
    // rectangle may go raw and the stream goes on.
    if (written < 0)
        return 0;
    if (large)
        s.zlibPoorRatio = written * 2 > inLength ? 1 : 0;
    return static_cast<int32_t>(written);
}

namespace {

VncRect vnc_intersect(const VncRect& a, const VncRect& b)
{
    const int32_t left = std::max(a.x, b.x);
    const int32_t top = std::max(a.y, b.y);
    const int32_t right = std::min(a.x + a.width, b.x + b.width);
    const int32_t bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return VncRect{0, 0, 0, 0};
    return VncRect{left, top, right - left, bottom - top};
}

bool vnc_isEmpty(const VncRect& r) { return r.width <= 0 || r.height <= 0; }

// The smallest rectangle that holds every one of rects (not empty).
VncRect vnc_boundingBox(const std::vector<VncRect>& rects)
{
    VncRect box = rects[0];
    for (const VncRect& r : rects) {
        const int32_t left = std::min(box.x, r.x);
        const int32_t top = std::min(box.y, r.y);
        const int32_t right = std::max(box.x + box.width, r.x + r.width);
        const int32_t bottom = std::max(box.y + box.height, r.y + r.height);
        box = VncRect{left, top, right - left, bottom - top};
    }
    return box;
}

// The parts of r outside area (up to four: above, below, left, right).
void vnc_subtract(const VncRect& r, const VncRect& area, std::vector<VncRect>* out)
{
    const VncRect in = vnc_intersect(r, area);
    if (vnc_isEmpty(in)) {
        out->push_back(r);
        return;
    }
    if (in.y > r.y)
        out->push_back(VncRect{r.x, r.y, r.width, in.y - r.y});
    if (in.y + in.height < r.y + r.height)
        out->push_back(
            VncRect{r.x, in.y + in.height, r.width, r.y + r.height - (in.y + in.height)});
    if (in.x > r.x)
        out->push_back(VncRect{r.x, in.y, in.x - r.x, in.height});
    if (in.x + in.width < r.x + r.width)
        out->push_back(
            VncRect{in.x + in.width, in.y, r.x + r.width - (in.x + in.width), in.height});
}

}  // namespace

namespace {

// One line when the reduction of a viewer's areas in motion changes, at
// most one a second (the step follows the link from update to update).
void vnc_reportReduction(VncSession& s)
{
    VncLossy& l = s.lossy;
    const uint32_t now = vl_nowMs();
    if (l.step == l.reportedStep || (l.reported && now - l.reportedMs < 1000))
        return;
    if (l.step == 0) {
        vl_log("Viewer %d: areas in motion go exact again\n", s.clientSock);
    } else {
        const VncReduction r = vnc_reduceStep(l.step);
        vl_log("Viewer %d: areas in motion go reduced to %dx%d blocks, %d bits a channel, for a "
               "link of %lld KB/s\n",
               s.clientSock, r.block, r.block, r.channelBits,
               static_cast<long long>(vnc_rateBytesPerSecond(l.rate) / 1000));
    }
    l.reportedStep = l.step;
    l.reportedMs = now;
    l.reported = true;
}

}  // namespace

void vnc_sendUpdate(VncEngine& e, VncSession& s, int32_t force)
{
    uint8_t* marks = s.dirtyBands.data();
    const int32_t bandCount = static_cast<int32_t>(s.dirtyBands.size());

    if (!force) {
        int32_t marked = 0;
        for (int32_t b = 0; b < bandCount; ++b)
            marked += marks[b] != 0;
        if (marked < 3)
            return;
    }
    s.changeCount = 0;
    // An update only ever answers a request; the marks wait for one.
    VncViewer& v = s;
    if (!v.requestPending)
        return;

    const int32_t bytes = vnc_bytesPerPixel(s.clientFormat.bpp);
    if (s.sendBuf == nullptr || s.vFrame == nullptr || e.screen.vWidth <= 0 ||
        e.screen.vHeight <= 0 ||
        s.fbSize < static_cast<int64_t>(e.screen.vWidth) * e.screen.vHeight * bytes)
        return;
    // The update before is still leaving: the marks wait for the next one.
    if (vnc_outputPending(s))
        return;

    std::vector<UpdateRect> marked = vnc_updateRects(e, s, bytes);
    if (marked.size() > 0xFFFF) {
        // More rectangles than the count field holds: whole-width runs.
        std::fill(s.dirtyTiles.begin(), s.dirtyTiles.end(), 0);
        marked = vnc_updateRects(e, s, bytes);
    }
    // What the request asked for: the whole area when it was not
    // incremental, else the changes inside it.  Changes outside it are
    // marked again below, for a later request.
    const VncRect area = v.requestArea;
    std::vector<UpdateRect> rects;
    std::vector<UpdateRect> outside;
    if (v.requestWhole && !vnc_isEmpty(area))
        rects.push_back(area);
    marked.insert(marked.end(), v.heldChanges.begin(), v.heldChanges.end());
    for (const UpdateRect& r : marked) {
        const VncRect in = vnc_intersect(r, area);
        if (!v.requestWhole && !vnc_isEmpty(in))
            rects.push_back(in);
        vnc_subtract(r, area, &outside);
    }
    // Areas sent with JPEG that have stood still long enough go out again
    // losslessly with this update, unless they changed again and are part
    // of it anyway.
    const size_t changed = rects.size();
    vnc_takeDueRefresh(s, &rects, area);
    if ((rects.empty() && !v.requestWhole) || rects.size() > 0xFFFF)
        return;
    // What moves, and how far the viewer's link lets it be reduced: zlib and
    // raw viewers of 16 bits a pixel or more (Tight has JPEG; at 8 bits
    // averaged blocks only make new colours, which compress no better).
    vnc_lossyStart(&v.lossy, e.screen.vWidth, e.screen.vHeight,
                   v.encoding != VNC_ENCODING_TIGHT && s.clientFormat.bpp >= 16);
    vnc_lossyNoteUpdate(&v.lossy, marked, vl_nowMs(),
                        vnc_burstsPerSecond(e.screen.burst, vnc_clockUs(e)));
    vnc_reportReduction(s);
    vnc_clearMarks(s);
    // Held pieces stay few: past a bound they are held as one box.
    if (outside.size() > VNC_MOST_HELD_CHANGES)
        outside.assign(1, vnc_boundingBox(outside));
    v.heldChanges.swap(outside);

    const VncEncoder* encoder = vnc_viewerEncoder(s);
    std::vector<uint8_t>& out = s.outBuf;
    out.clear();
    s.outSent = 0;
    // FramebufferUpdate: message type 0, padding, and the rectangle count,
    // written below once it is known.
    out.assign(4, 0);

    size_t count = 0;
    for (size_t i = 0; i < rects.size(); ++i) {
        const UpdateRect& r = rects[i];
        // Whatever one rectangle may become, the count field must hold it
        // with the ones still to come; past that they go plainly.
        const size_t left = rects.size() - i;
        const VncEncoder* used =
            count + left - 1 + encoder->mostRects(r) <= 0xFFFF ? encoder : vnc_plainEncoder(s);
        int32_t n = used->encode(e, s, r, i >= changed, out);
        if (n == 0)
            n = vnc_plainEncoder(s)->encode(e, s, r, true, out);
        if (n == 0)
            n = vncEncoderRaw.encode(e, s, r, true, out);
        if (n < 0) {
            // The encoder's stream took the pixels but could not finish:
            // the viewer's decoder can no longer follow it.
            vnc_dropViewer(e, s);
            return;
        }
        count += static_cast<size_t>(n);
    }
    vnc_write16(out.data() + 2, static_cast<uint32_t>(count));

    v.requestPending = 0;
    v.requestWhole = false;
    v.requestArea = VncRect{0, 0, 0, 0};
    s.lastUpdateMs = vl_nowMs();
    s.outProgressMs = s.lastUpdateMs;
    vnc_flushOutput(e, s);
}

size_t vnc_outputLimit(const VncSession& s)
{
    const size_t update = static_cast<size_t>(vnc_sendBufSize(s.fbSize));
    return std::max(VNC_OUTPUT_LIMIT, 2 * update);
}

namespace {

// The queue has emptied: memory beyond one whole update goes back, so that
// a burst does not stay allocated.
void vnc_resetQueue(VncSession& s)
{
    VncViewer& v = s;
    const size_t keep = std::max(VNC_OUTPUT_KEEP, static_cast<size_t>(vnc_sendBufSize(s.fbSize)));
    if (v.outBuf.capacity() > keep)
        std::vector<uint8_t>().swap(v.outBuf);
    else
        v.outBuf.clear();
    v.outSent = 0;
    v.colourMapAt = SIZE_MAX;
    v.handshakeLine = nullptr;
}

// The loop watches the viewer's socket for room to write while bytes wait.
void vnc_waitForRoom(VncEngine& e, VncSession& s, bool on)
{
    if (s.clientSock < 0 || s.roomWatched == on)
        return;
    if (on) {
        s.roomWatched = vl_watchDescriptor(s.clientSock, POLLOUT, vnc_onWritable, &e) != 0;
    } else {
        vl_unwatchDescriptor(s.clientSock);
        s.roomWatched = false;
    }
}

}  // namespace

int32_t vnc_writeQueue(VncEngine& e, VncSession& s)
{
    VncViewer& v = s;
    while (v.outSent < v.outBuf.size()) {
        const size_t left = v.outBuf.size() - v.outSent;
        const int32_t piece = left > static_cast<size_t>(VNC_SEND_PIECE)
                                  ? VNC_SEND_PIECE
                                  : static_cast<int32_t>(left);
        const int32_t sent = vnc_send(s.clientSock, v.outBuf.data() + v.outSent, piece);
        if (sent < 0)
            return -1;
        if (sent == 0) {
            // The socket is full: the loop says when it has room again.
            vnc_lossyNoteSent(&v.lossy, s.clientSock, 0, true, vnc_clockUs(e));
            vnc_waitForRoom(e, s, true);
            return 0;
        }
        v.outSent += static_cast<size_t>(sent);
        v.outProgressMs = vl_nowMs();
        vnc_lossyNoteSent(&v.lossy, s.clientSock, sent, sent < piece, vnc_clockUs(e));
    }
    vnc_lossyNoteQueueEmpty(&v.lossy);
    vnc_resetQueue(s);
    vnc_waitForRoom(e, s, false);
    return 1;
}

int32_t vnc_flushOutput(VncEngine& e, VncSession& s)
{
    const int32_t written = vnc_writeQueue(e, s);
    if (written >= 0)
        return written;
    const int error = errno;
    char line[128];
    if (s.handshakeLine != nullptr) {
        snprintf(line, sizeof line, "%s", s.handshakeLine);
    } else if (error == EPIPE || error == ECONNRESET) {
        snprintf(line, sizeof line, "Viewer %d closed the connection during an update\n",
                 s.clientSock);
    } else {
        vl_log("Error in send fame data %d\n", written);
        snprintf(line, sizeof line, "Viewer dropped: update could not be completed\n");
    }
    vnc_endViewer(e, s, nullptr, s.clientSock, line);
    return -1;
}

bool vnc_queueOutput(VncEngine& e, VncSession& s, const uint8_t* bytes, int32_t length)
{
    VncViewer& v = s;
    if (!vnc_outputPending(s)) {
        vnc_resetQueue(s);
        v.outProgressMs = vl_nowMs();
    }
    const size_t waiting = v.outBuf.size() - v.outSent;
    const size_t limit = vnc_outputLimit(s);
    if (length < 0 || waiting + static_cast<size_t>(length) > limit) {
        char line[160];
        snprintf(line, sizeof line,
                 "Viewer %d dropped: it took too little of its output (%zu bytes waiting, "
                 "limit %zu)\n",
                 s.clientSock, waiting, limit);
        vnc_endViewer(e, s, nullptr, s.clientSock, line);
        return false;
    }
    v.outBuf.insert(v.outBuf.end(), bytes, bytes + length);
    vnc_waitForRoom(e, s, true);
    return true;
}

int32_t vnc_checkStall(VncEngine& e, VncSession& s)
{
    if (!vnc_outputPending(s) || s.connection == nullptr)
        return 0;
    const uint32_t still = vl_nowMs() - s.outProgressMs;
    if (still < static_cast<uint32_t>(VNC_STALL_LIMIT_MS))
        return 0;
    char line[128];
    snprintf(line, sizeof line, "Viewer %d dropped: it took no data for %u ms\n", s.clientSock,
             still);
    vnc_endViewer(e, s, nullptr, s.clientSock, line);
    return 1;
}

// ---- The encoder table --------------------------------------------------------

namespace {

// Which encodings may be given; raw always.
bool allowZlib = true;
bool allowTight = true;

void vnc_putRectHeader(std::vector<uint8_t>& out, const VncRect& r, int32_t encoding)
{
    uint8_t header[VNC_RECT_HEADER];
    vnc_write16(header, static_cast<uint32_t>(r.x));
    vnc_write16(header + 2, static_cast<uint32_t>(r.y));
    vnc_write16(header + 4, static_cast<uint32_t>(r.width));
    vnc_write16(header + 6, static_cast<uint32_t>(r.height));
    vnc_write32(header + 8, static_cast<uint32_t>(encoding));
    out.insert(out.end(), header, header + VNC_RECT_HEADER);
}

bool vnc_startNothing(VncEngine&, VncSession&) { return true; }
void vnc_endNothing(VncEngine&, VncSession&) {}
size_t vnc_oneRect(const VncRect&) { return 1; }

// The parts in motion of a rectangle whose pixels are staged (packed rows)
// are reduced when the viewer's link needs it; they are listed for their
// lossless refresh.  A refresh, a non-incremental request and a rectangle
// the encoder must send exact are never reduced.  Returns whether any of
// the rectangle is in motion.
bool vnc_reduceStaged(VncSession& s, const VncRect& r, bool lossless, uint8_t* pixels)
{
    if (lossless || s.requestWhole)
        return false;
    std::vector<VncRect> reduced;
    const int32_t stride = r.width * vnc_bytesPerPixel(s.clientFormat.bpp);
    const bool moving = vnc_lossyReduce(&s.lossy, s.clientFormat, r, pixels, stride, &reduced);
    const uint32_t now = vl_nowMs();
    for (const VncRect& a : reduced)
        s.jpegAreas.push_back({a.x, a.y, a.width, a.height, now});
    return moving;
}

int32_t vnc_encodeRaw(VncEngine& e, VncSession& s, const VncRect& r, bool lossless,
                      std::vector<uint8_t>& out)
{
    vnc_putRectHeader(out, r, VNC_ENCODING_RAW);
    const size_t at = out.size();
    const size_t bytes = static_cast<size_t>(r.width) * static_cast<size_t>(r.height) *
                         static_cast<size_t>(vnc_bytesPerPixel(s.clientFormat.bpp));
    out.resize(at + bytes);
    vnc_copyRect(e, s, r.x, r.y, r.height, r.width, out.data() + at);
    if (vnc_reduceStaged(s, r, lossless, out.data() + at))
        vnc_lossyNoteMotionBytes(&s.lossy, static_cast<int64_t>(bytes));
    return 1;
}

// The pixels go through the staging buffer (a rectangle's rows lie apart in
// vFrame) and are deflated straight behind the rectangle's header.
int32_t vnc_encodeZlib(VncEngine& e, VncSession& s, const VncRect& r, bool lossless,
                       std::vector<uint8_t>& out)
{
    if (s.zlibIn == nullptr)
        return 0;
    const int32_t rawLength = vnc_copyRect(e, s, r.x, r.y, r.height, r.width, s.zlibIn);
    const bool moving = vnc_reduceStaged(s, r, lossless, s.zlibIn);
    const size_t start = out.size();
    const size_t room = vnc_deflateBound(&s.deflate, static_cast<size_t>(rawLength));
    if (room > static_cast<size_t>(INT32_MAX))
        return 0;
    vnc_putRectHeader(out, r, VNC_ENCODING_ZLIB);
    const size_t lengthAt = out.size();
    out.resize(lengthAt + 4 + room);
    const int32_t n = vnc_zlibCompress(s, s.zlibIn, rawLength, out.data() + lengthAt + 4,
                                       static_cast<int32_t>(room));
    if (n <= 0) {
        out.resize(start);
        return n;
    }
    vnc_write32(out.data() + lengthAt, static_cast<uint32_t>(n));
    out.resize(lengthAt + 4 + static_cast<size_t>(n));
    if (moving)
        vnc_lossyNoteMotionBytes(&s.lossy, n);
    return 1;
}

void vnc_endZlib(VncEngine& /*e*/, VncSession& s)
{
    if (s.zlibReady)
        vnc_deflateEnd(&s.deflate);
    s.zlibReady = 0;
}

bool vnc_startTight(VncEngine& /*e*/, VncSession& s)
{
    if (s.tight == nullptr)
        s.tight = vnc_tightStart();
    if (s.tight == nullptr)
        return false;
    vnc_tightSetLevels(s.tight, s.compressLevel, s.jpegQuality);
    return true;
}

// Remembers where JPEG went, for the lossless refresh.
void vnc_noteJpegAreas(VncSession& s, const std::vector<VncRect>& areas)
{
    const uint32_t now = vl_nowMs();
    for (const VncRect& a : areas)
        s.jpegAreas.push_back({a.x, a.y, a.width, a.height, now});
}

int32_t vnc_encodeTight(VncEngine& e, VncSession& s, const VncRect& r, bool lossless,
                        std::vector<uint8_t>& out)
{
    if (s.tight == nullptr)
        return 0;
    const size_t stride = static_cast<size_t>(e.screen.vWidth) *
                          static_cast<size_t>(vnc_bytesPerPixel(s.clientFormat.bpp));
    // JPEG only for what moves: a still picture, a connection's first one
    // and a non-incremental request go exact at once, and are not sent
    // twice (lossy, then again for the refresh); with --lossless, never.
    const bool jpegAllowed = !lossless && !s.requestWhole && vnc_lossyAllowed() &&
                             vnc_lossyInMotion(s.lossy, r);
    std::vector<VncRect> jpeg;
    const int32_t n = vnc_tightEncodeRect(s.tight, s.clientFormat, s.vFrame,
                                          static_cast<int32_t>(stride), r, jpegAllowed, &out,
                                          &jpeg);
    if (n > 0)
        vnc_noteJpegAreas(s, jpeg);
    return n;
}

// Tight cuts an area into cells of 64 x 32 pixels at most per rectangle.
size_t vnc_tightMostRects(const VncRect& r)
{
    return static_cast<size_t>((r.width + 63) / 64) * static_cast<size_t>((r.height + 31) / 32);
}

void vnc_endTight(VncEngine& /*e*/, VncSession& s)
{
    vnc_tightEnd(s.tight);
    s.tight = nullptr;
}

}  // namespace

const VncEncoder vncEncoderRaw = {
    .number = VNC_ENCODING_RAW,
    .name = "raw",
    .start = vnc_startNothing,
    .encode = vnc_encodeRaw,
    .mostRects = vnc_oneRect,
    .end = vnc_endNothing,
};

const VncEncoder vncEncoderZlib = {
    .number = VNC_ENCODING_ZLIB,
    .name = "zlib",
    .start = vnc_startNothing,
    .encode = vnc_encodeZlib,
    .mostRects = vnc_oneRect,
    .end = vnc_endZlib,
};

const VncEncoder vncEncoderTight = {
    .number = VNC_ENCODING_TIGHT,
    .name = "tight",
    .start = vnc_startTight,
    .encode = vnc_encodeTight,
    .mostRects = vnc_tightMostRects,
    .end = vnc_endTight,
};

const VncEncoder* vnc_findEncoder(int32_t number)
{
    for (const VncEncoder* encoder : {&vncEncoderTight, &vncEncoderZlib, &vncEncoderRaw}) {
        if (encoder->number == number)
            return encoder;
    }
    return nullptr;
}

const VncEncoder* vnc_plainEncoder(const VncSession& s)
{
    return s.useZlib && s.zlibIn != nullptr ? &vncEncoderZlib : &vncEncoderRaw;
}

const VncEncoder* vnc_viewerEncoder(const VncSession& s)
{
    if (s.encoding == VNC_ENCODING_TIGHT && s.tight != nullptr)
        return &vncEncoderTight;
    return vnc_plainEncoder(s);
}

bool vnc_setAllowedEncodings(const char* list)
{
    bool zlib = false;
    bool tight = false;
    const char* p = list;
    while (*p != '\0') {
        while (*p == ',' || *p == ' ')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != ',' && *end != ' ')
            ++end;
        const std::string name(p, static_cast<size_t>(end - p));
        if (name == "zlib") {
            zlib = true;
        } else if (name == "tight") {
            tight = true;
        } else if (!name.empty() && name != "raw") {
            return false;
        }
        p = end;
    }
    allowZlib = zlib;
    allowTight = tight;
    return true;
}

bool vnc_encodingAllowed(int32_t number)
{
    if (number == VNC_ENCODING_ZLIB)
        return allowZlib;
    if (number == VNC_ENCODING_TIGHT)
        return allowTight;
    return number == VNC_ENCODING_RAW;
}

void vnc_takeDueRefresh(VncSession& s, std::vector<VncRect>* rects, const VncRect& area)
{
    std::vector<VncViewer::JpegArea>& areas = s.jpegAreas;
    if (areas.empty())
        return;
    const uint32_t now = vl_nowMs();
    const size_t changed = rects->size();
    std::vector<VncViewer::JpegArea> kept;
    std::vector<VncRect> still;
    std::vector<VncRect> next;
    for (const VncViewer::JpegArea& a : areas) {
        // What this update sends anew (whole, or in pieces by several of
        // its rectangles) goes with it and is noted again if it goes as
        // JPEG again.  The rest has not changed since the area went out, so
        // its refresh is timed from then.
        still.assign(1, VncRect{a.x, a.y, a.width, a.height});
        for (size_t i = 0; i < changed && !still.empty(); ++i) {
            next.clear();
            for (const VncRect& piece : still)
                vnc_subtract(piece, (*rects)[i], &next);
            still.swap(next);
            if (still.size() > VNC_MOST_REFRESH_PIECES)
                still.assign(1, vnc_boundingBox(still));
        }
        for (const VncRect& piece : still) {
            if (now - a.sentMs < VNC_LOSSLESS_REFRESH_MS) {
                kept.push_back(
                    VncViewer::JpegArea{piece.x, piece.y, piece.width, piece.height, a.sentMs});
                continue;
            }
            // Only the part inside the requested area may go now; a piece
            // partly outside it stays listed for the rest.
            const VncRect in = vnc_intersect(piece, area);
            if (!vnc_isEmpty(in))
                rects->push_back(in);
            if (in.x != piece.x || in.y != piece.y || in.width != piece.width ||
                in.height != piece.height)
                kept.push_back(VncViewer::JpegArea{piece.x, piece.y, piece.width, piece.height,
                                                   vnc_isEmpty(in) ? a.sentMs : now});
        }
    }
    areas.swap(kept);
}

int32_t vnc_refreshWait(const VncSession& s)
{
    if (s.jpegAreas.empty())
        return -1;
    const uint32_t now = vl_nowMs();
    int32_t wait = static_cast<int32_t>(VNC_LOSSLESS_REFRESH_MS);
    for (const VncViewer::JpegArea& a : s.jpegAreas) {
        const uint32_t age = now - a.sentMs;
        const int32_t left = age >= VNC_LOSSLESS_REFRESH_MS
                                 ? 0
                                 : static_cast<int32_t>(VNC_LOSSLESS_REFRESH_MS - age);
        wait = std::min(wait, left);
    }
    return wait;
}
