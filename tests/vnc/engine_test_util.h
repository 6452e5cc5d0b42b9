// Shared set-up for the engine tests: a clean engine record, a viewer whose
// buffers are allocated the way SetPixelFormat allocates them, a synthetic
// source frame, and a recorder for the encoder's send calls.
#pragma once

#include <cerrno>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vnc/session_view.h"
#include "vnc/vnc_engine.h"

namespace enginetest {

// Pixel formats as a viewer sends them.
inline ClientPixelFormat makeFormat(int32_t bpp, int32_t bigEndian, int32_t rMax, int32_t gMax,
                                    int32_t bMax, int32_t rShift, int32_t gShift, int32_t bShift)
{
    ClientPixelFormat f{};
    f.bpp = bpp;
    f.bigEndian = bigEndian;
    f.trueColour = 1;
    f.depth = bpp == 32 ? 24 : bpp;
    f.redMax = rMax;
    f.greenMax = gMax;
    f.blueMax = bMax;
    f.redShift = rShift;
    f.greenShift = gShift;
    f.blueShift = bShift;
    return f;
}

inline ClientPixelFormat captureLayout() { return makeFormat(32, 0, 255, 255, 255, 16, 8, 0); }
inline ClientPixelFormat redShift0() { return makeFormat(32, 0, 255, 255, 255, 0, 8, 16); }
inline ClientPixelFormat rgb565() { return makeFormat(16, 0, 31, 63, 31, 11, 5, 0); }
inline ClientPixelFormat bgr233() { return makeFormat(8, 0, 7, 7, 3, 0, 3, 6); }

// Puts the test's engine back to its process-start state, and the seams
// the tests replace (the send function, the clock) to their defaults.
inline void resetEngine(VncEngine& e)
{
    vnc_resetEngine(e);
    vnc_setSendFunction(nullptr);
    vl_setClock(nullptr);
}

// Does what SetPixelFormat and SetEncodings do to the buffers.
inline void attachViewer(VncEngine& e, const ClientPixelFormat& format, bool zlib,
                         int32_t sock = -1)
{
    viewerOf(e).clientFormat = format;
    viewerOf(e).fbSize = e.screen.vHeight * e.screen.vWidth * format.bpp / 8;
    free(viewerOf(e).vFrame);
    free(viewerOf(e).sendBuf);
    free(e.screen.prevFrame);
    free(viewerOf(e).zlibIn);
    viewerOf(e).vFrame = static_cast<uint8_t*>(malloc(static_cast<size_t>(viewerOf(e).fbSize)));
    viewerOf(e).sendBuf =
        static_cast<uint8_t*>(malloc(static_cast<size_t>(vnc_sendBufSize(viewerOf(e).fbSize))));
    e.screen.prevFrame =
        static_cast<uint8_t*>(malloc(static_cast<size_t>(e.screen.vWidth) * e.screen.vHeight * 4));
    viewerOf(e).zlibIn =
        zlib ? static_cast<uint8_t*>(malloc(static_cast<size_t>(viewerOf(e).fbSize))) : nullptr;
    viewerOf(e).useZlib = 1;
    viewerOf(e).clientSock = sock;
    free(viewerOf(e).colourTable);
    viewerOf(e).colourTable = nullptr;
    if (e.screen.srcFormat != nullptr && e.screen.srcFormat->bpp == 32) {
        viewerOf(e).colourTable = vnc_buildColourTable(viewerOf(e).clientFormat);
        int32_t key[7] = {format.depth,    format.redMax,     format.greenMax, format.blueMax,
                          format.redShift, format.greenShift, format.blueShift};
        memcpy(viewerOf(e).savedFormat, key, sizeof(key));
    }
    if (viewerOf(e).connection == nullptr)
        viewerOf(e).connection = static_cast<VncConnection*>(calloc(1, sizeof(VncConnection)));
}

// An update as a viewer's incremental request for the whole display gets
// it: the encoder sends only what a request asked for.
inline void sendRequested(VncEngine& e, int32_t force)
{
    vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
    vnc_sendUpdate(e, viewerOf(e), force);
}

// A source frame that the grab callback hands out.
struct Source {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;

    void resize(int32_t w, int32_t h, uint32_t fill = 0)
    {
        width = w;
        height = h;
        pixels.assign(static_cast<size_t>(w) * h, fill);
    }
    uint32_t& at(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline Source& source()
{
    static Source s;
    return s;
}

inline uint8_t* grabSource(void*, int32_t, int32_t, int32_t, int32_t)
{
    return reinterpret_cast<uint8_t*>(source().pixels.data());
}

// Pixel in capture layout: blue, green, red, fourth byte in memory order.
inline uint32_t bgrx(uint8_t r, uint8_t g, uint8_t b, uint8_t x = 0)
{
    return static_cast<uint32_t>(b) | (static_cast<uint32_t>(g) << 8) |
           (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(x) << 24);
}

// Desktop-like content: a gradient background, flat panels and text-like
// strokes, varied by seed so that updates differ.
inline void paintDesktop(Source& s, int32_t seed)
{
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
            uint32_t p = bgrx(static_cast<uint8_t>(x * 255 / s.width),
                              static_cast<uint8_t>(y * 255 / s.height),
                              static_cast<uint8_t>(128 + seed * 7));
            if ((x / 200 + y / 150 + seed) % 3 == 0)
                p = bgrx(236, 236, 240);
            if ((x / 200 + y / 150 + seed) % 3 == 0 && (y % 18) < 11 &&
                ((x * 7 + y * 3 + seed * 11) % 13) < 4 && (x % 200) > 10 && (x % 200) < 190)
                p = bgrx(20, 20, 30);
            s.at(x, y) = p;
        }
    }
}

// Records every call of the send function.
struct SendLog {
    std::vector<int32_t> calls;
    std::string bytes;
    // Scripted results, used front to back; empty = all sent.  0 is a full
    // socket, -1 a failed send with errno set to `error`.
    std::vector<int32_t> results;
    int error = EIO;
};

inline SendLog& sendLog()
{
    static SendLog log;
    return log;
}

inline int32_t recordSend(int32_t, const void* buffer, int32_t length, int32_t)
{
    SendLog& log = sendLog();
    log.calls.push_back(length);
    int32_t result = length;
    if (!log.results.empty()) {
        result = log.results.front();
        log.results.erase(log.results.begin());
        if (result > length)
            result = length;
    }
    if (result > 0)
        log.bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(result));
    if (result < 0)
        errno = log.error;
    return result;
}

inline void recordSends()
{
    sendLog() = SendLog{};
    vnc_setSendFunction(recordSend);
}

inline uint32_t get16(const std::string& b, size_t at)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8) |
           static_cast<uint8_t>(b[at + 1]);
}

inline uint32_t get32(const std::string& b, size_t at)
{
    return (get16(b, at) << 16) | get16(b, at + 2);
}

struct Rect {
    uint32_t x, y, width, height;
    int32_t encoding;
    std::string pixels;  // raw pixels (inflated for zlib)
};

// Client side of the stream: parses FramebufferUpdate messages and inflates
// zlib rectangles on one stream that lasts the whole connection.
class Decoder {
public:
    Decoder() { inflateInit(&zs_); }
    ~Decoder() { inflateEnd(&zs_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Parses one update starting at `at`; returns the bytes it used, 0 when
    // the bytes hold less than one whole update, -1 when they are malformed.
    long parseUpdate(const std::string& b, size_t at, int32_t bytesPerPixel,
                     std::vector<Rect>* rects)
    {
        // Inflating moves the stream on, so nothing is inflated until the
        // whole update is there; past this check every field is in range.
        const long length = updateLength(b, at, bytesPerPixel);
        if (length <= 0)
            return length;
        size_t p = at + 4;
        const uint32_t count = get16(b, at + 2);
        std::vector<Rect> out;
        for (uint32_t i = 0; i < count; ++i) {
            Rect r{get16(b, p),
                   get16(b, p + 2),
                   get16(b, p + 4),
                   get16(b, p + 6),
                   static_cast<int32_t>(get32(b, p + 8)),
                   {}};
            p += 12;
            size_t raw = static_cast<size_t>(r.width) * r.height * bytesPerPixel;
            if (r.encoding == 0) {
                r.pixels = b.substr(p, raw);
                p += raw;
            } else {
                const uint32_t n = get32(b, p);
                p += 4;
                r.pixels.assign(raw, '\0');
                zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + p));
                zs_.avail_in = n;
                zs_.next_out = reinterpret_cast<Bytef*>(r.pixels.data());
                zs_.avail_out = static_cast<uInt>(raw);
                int rc = inflate(&zs_, Z_SYNC_FLUSH);
                if ((rc != Z_OK && rc != Z_BUF_ERROR) || zs_.avail_out != 0 || zs_.avail_in != 0)
                    return -1;
                p += n;
            }
            out.push_back(std::move(r));
        }
        *rects = std::move(out);
        return length;
    }

    // Length of the update starting at `at`, 0 when not all of it is there,
    // -1 when it is malformed.
    static long updateLength(const std::string& b, size_t at, int32_t bytesPerPixel)
    {
        size_t p = at;
        if (b.size() < p + 4)
            return 0;
        if (b[p] != 0)
            return -1;
        uint32_t count = get16(b, p + 2);
        p += 4;
        for (uint32_t i = 0; i < count; ++i) {
            if (b.size() < p + 12)
                return 0;
            const size_t raw = static_cast<size_t>(get16(b, p + 4)) * get16(b, p + 6) *
                               bytesPerPixel;
            const uint32_t encoding = get32(b, p + 8);
            p += 12;
            if (encoding == 0) {
                p += raw;
            } else if (encoding == 6) {
                if (b.size() < p + 4)
                    return 0;
                p += 4 + get32(b, p);
            } else {
                return -1;
            }
            if (b.size() < p)
                return 0;
        }
        return static_cast<long>(p - at);
    }

private:
    z_stream zs_{};
};

// The viewer's pixel for a capture pixel, from the definition of the format.
inline void referencePixel(const ClientPixelFormat& f, uint32_t s, uint8_t* out)
{
    const uint32_t b = s & 0xFF, g = (s >> 8) & 0xFF, r = (s >> 16) & 0xFF;
    uint32_t v = ((r * f.redMax / 255) << f.redShift) | ((g * f.greenMax / 255) << f.greenShift) |
                 ((b * f.blueMax / 255) << f.blueShift);
    const int n = f.bpp / 8;
    // Bits that no channel uses are sent as 1s.
    const uint32_t all = n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    const uint32_t used = (static_cast<uint32_t>(f.redMax) << f.redShift) |
                          (static_cast<uint32_t>(f.greenMax) << f.greenShift) |
                          (static_cast<uint32_t>(f.blueMax) << f.blueShift);
    v |= all & ~used;
    for (int i = 0; i < n; ++i) {
        const int shift = f.bigEndian ? 8 * (n - 1 - i) : 8 * i;
        out[i] = static_cast<uint8_t>(v >> shift);
    }
}

inline std::string referencePicture(const Source& s, int32_t vW, int32_t vH,
                                    const ClientPixelFormat& f)
{
    const int n = f.bpp / 8;
    std::string out(static_cast<size_t>(vW) * vH * n, '\0');
    for (int32_t y = 0; y < vH; ++y) {
        const int32_t sy = y * s.height / vH;
        for (int32_t x = 0; x < vW; ++x) {
            const int32_t sx = x * s.width / vW;
            referencePixel(f, s.pixels[static_cast<size_t>(sy) * s.width + sx],
                           reinterpret_cast<uint8_t*>(&out[(static_cast<size_t>(y) * vW + x) * n]));
        }
    }
    return out;
}

inline void applyRects(std::string& picture, int32_t vW, int bytesPerPixel,
                       const std::vector<Rect>& rects)
{
    for (const Rect& r : rects) {
        const size_t rowBytes = static_cast<size_t>(r.width) * bytesPerPixel;
        for (uint32_t row = 0; row < r.height; ++row)
            picture.replace((static_cast<size_t>(r.y + row) * vW + r.x) * bytesPerPixel, rowBytes,
                            r.pixels, row * rowBytes, rowBytes);
    }
}

}  // namespace enginetest
