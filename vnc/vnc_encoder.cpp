// Update encoder: turns the runs of marked bands into one FramebufferUpdate
// of full-width rectangles, each in zlib encoding on the connection's one
// deflate stream (sync flush per rectangle) or raw, and sends each rectangle
// as soon as it is built.
//
// An update is either sent whole or the connection ends: once a message has
// started on the wire, or deflate has taken a rectangle's pixels into its
// dictionary, the viewer cannot be brought back in step any other way.
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"
#include "vnc/vnc_engine.h"

namespace {

constexpr int32_t VNC_SEND_PIECE = 1228800;  // most bytes handed to one send call
// vl_sendData gives back less than it was handed (0 or a short count) only
// when its wait for writability ran out, about 1 s; this many such results
// within one update (about 5 s in all) end the connection.
constexpr int32_t VNC_SEND_STALL_LIMIT = 5;
constexpr int32_t VNC_RECT_HEADER = 12;  // x, y, width, height, encoding
constexpr int32_t VNC_ENCODING_RAW = 0;
constexpr int32_t VNC_ENCODING_ZLIB = 6;

VncSendFunction sendFunction = nullptr;

int32_t vnc_send(int32_t sock, const void* buffer, int32_t length)
{
    if (sendFunction != nullptr)
        return sendFunction(sock, buffer, length, 0);
    return vl_sendData(sock, buffer, length, 0);
}

// Room that deflate may need for n input bytes in one call ending with a
// sync flush, stream header included.  Literals cost at most 9 bits, blocks
// hold tens of thousands of symbols, and the flush adds an empty stored block,
// so this is above zlib's own conservative bound (about n + n/8 + n/64).
int64_t vnc_deflateRoom(int64_t n)
{
    return n + (n >> 3) + (n >> 6) + 64;
}

int32_t vnc_bytesPerPixel(int32_t bpp)
{
    return bpp == 16 ? 2 : (bpp == 32 ? 4 : 1);
}

inline void vnc_put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void vnc_put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Sends length bytes in pieces.  Returns 1 when all left, 0 when the
// connection had to be ended (the viewer has been dropped).
int32_t vnc_sendAll(const uint8_t* data, int32_t length, int32_t* stalls)
{
    VncEngine& e = vncEngine;
    int32_t sent = 0;
    while (sent < length) {
        int32_t piece = length - sent;
        if (piece > VNC_SEND_PIECE)
            piece = VNC_SEND_PIECE;
        int32_t result = vnc_send(e.clientSock, data + sent, piece);
        if (result < 0) {
            vl_log("Error in send fame data %d\n", result);
            vnc_dropViewer();
            return 0;
        }
        if (result < piece && ++*stalls >= VNC_SEND_STALL_LIMIT) {
            vnc_dropViewer();
            return 0;
        }
        sent += result;
    }
    return 1;
}

}  // namespace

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

int32_t vnc_copyRect(int32_t x, int32_t y, int32_t rows, int32_t width, uint8_t* dst)
{
    const VncEngine& e = vncEngine;
    if (dst == nullptr || e.vFrame == nullptr)
        return 0;
    if (x < 0 || y < 0 || rows <= 0 || width <= 0 || x + width > e.vWidth ||
        static_cast<int64_t>(y) + rows > e.vHeight)
        return 0;
    const size_t bytes = static_cast<size_t>(vnc_bytesPerPixel(e.clientFormat.bpp));
    const size_t stride = static_cast<size_t>(e.vWidth) * bytes;
    const size_t rowBytes = static_cast<size_t>(width) * bytes;
    const uint8_t* src = e.vFrame + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bytes;
    if (rowBytes == stride) {
        memcpy(dst, src, rowBytes * static_cast<size_t>(rows));
    } else {
        for (int32_t r = 0; r < rows; ++r)
            memcpy(dst + r * rowBytes, src + r * stride, rowBytes);
    }
    return static_cast<int32_t>(rowBytes * static_cast<size_t>(rows));
}

int32_t vnc_zlibCompress(const uint8_t* in, int32_t inLength, uint8_t* out, int32_t outRoom)
{
    VncEngine& e = vncEngine;
    z_stream& zs = e.zstream;
    if (!e.zlibReady) {
        // A failed initialisation leaves the stream without state; deflate
        // then refuses every rectangle and they all go raw.
        memset(&zs, 0, sizeof(zs));
        deflateInit2_(&zs, 5, 8, 15, 9, 0, "1.2.5", static_cast<int>(sizeof(z_stream)));
        e.zlibReady = 1;
    }
    if (inLength < 0 || outRoom <= 0)
        return 0;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(inLength);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(outRoom);
    const uLong inBefore = zs.total_in;
    const uLong outBefore = zs.total_out;
    const int result = deflate(&zs, Z_SYNC_FLUSH);
    const bool touched = zs.total_in != inBefore || zs.total_out != outBefore;
    // Output that stopped for lack of room may be missing part of the flush.
    if (result != Z_OK || zs.avail_in != 0 || zs.avail_out == 0)
        return touched ? -1 : 0;
    return static_cast<int32_t>(zs.total_out - outBefore);
}

void vnc_sendUpdate(int32_t force)
{
    VncEngine& e = vncEngine;
    uint8_t* marks = e.dirtyBands.data();
    const int32_t bandCount = static_cast<int32_t>(e.dirtyBands.size());

    if (!force) {
        int32_t marked = 0;
        for (int32_t b = 0; b < bandCount; ++b)
            marked += marks[b] == 1;
        if (marked < 3)
            return;
    }
    e.changeCount = 0;

    const int32_t bytes = vnc_bytesPerPixel(e.clientFormat.bpp);
    if (e.sendBuf == nullptr || e.vFrame == nullptr || e.vWidth <= 0 || e.vHeight <= 0 ||
        e.fbSize < static_cast<int64_t>(e.vWidth) * e.vHeight * bytes)
        return;

    // Count the runs.  The first run becomes the first rectangle now; each
    // later run keeps its first band at 1 and its other bands go to 2, so that
    // they are not counted as runs of their own.
    int32_t count = 0;
    int32_t runFirst = 0;
    int32_t runLast = 0;
    for (int32_t b = 0; b < bandCount; ++b) {
        if (marks[b] != 1)
            continue;
        int32_t last = b;
        while (last + 1 < bandCount && marks[last + 1] != 0)
            ++last;
        if (count == 0) {
            runFirst = b;
            runLast = last;
            memset(marks + b, 0, static_cast<size_t>(last - b + 1));
        } else {
            memset(marks + b + 1, 2, static_cast<size_t>(last - b));
        }
        ++count;
    }
    if (count == 0)
        return;

    uint8_t* buf = e.sendBuf;
    const int32_t bufSize = vnc_sendBufSize(e.fbSize);
    const bool zlibWanted = e.useZlib && e.zlibIn != nullptr;
    int32_t stalls = 0;
    buf[0] = 0;
    buf[1] = 0;
    vnc_put16(buf + 2, static_cast<uint32_t>(count));

    for (int32_t rect = 0; rect < count; ++rect) {
        // Each rectangle is built at the front of sendBuf (behind the message
        // header for the first) and sent before the next is built.
        int32_t pos = rect == 0 ? 4 : 0;
        const int32_t y = VNC_BAND_ROWS * runFirst;
        int32_t end = VNC_BAND_ROWS * (runLast + 1);
        if (end > e.vHeight)
            end = e.vHeight;
        const int32_t height = end > y ? end - y : 0;
        const int32_t width = e.vWidth;
        vnc_put16(buf + pos, 0);
        vnc_put16(buf + pos + 2, static_cast<uint32_t>(y));
        vnc_put16(buf + pos + 4, static_cast<uint32_t>(width));
        vnc_put16(buf + pos + 6, static_cast<uint32_t>(height));
        pos += 8;

        bool compressed = false;
        if (zlibWanted && height > 0) {
            int32_t rawLength = vnc_copyRect(0, y, height, width, e.zlibIn);
            int32_t n = vnc_zlibCompress(e.zlibIn, rawLength, buf + pos + 8, bufSize - (pos + 8));
            if (n < 0) {
                // deflate took the pixels but could not finish the flush: the
                // viewer's inflater can no longer follow this stream.
                vnc_dropViewer();
                return;
            }
            if (n > 0) {
                vnc_put32(buf + pos, VNC_ENCODING_ZLIB);
                vnc_put32(buf + pos + 4, static_cast<uint32_t>(n));
                pos += 8 + n;
                compressed = true;
            }
        }
        if (!compressed) {
            vnc_put32(buf + pos, VNC_ENCODING_RAW);
            pos += 4;
            pos += vnc_copyRect(0, y, height, width, buf + pos);
        }

        if (!vnc_sendAll(buf, pos, &stalls))
            return;

        if (rect + 1 < count) {
            int32_t b = 0;
            while (b < bandCount && marks[b] == 0)
                ++b;
            if (b == bandCount)
                break;  // cannot happen: every counted run is still marked
            runFirst = b;
            runLast = b;
            while (runLast + 1 < bandCount && marks[runLast + 1] != 0)
                ++runLast;
            memset(marks + runFirst, 0, static_cast<size_t>(runLast - runFirst + 1));
        }
    }
}
