// The Tight encoding: classing of cells, fill, palette, basic and JPEG
// rectangles, and the deflate streams.
#include "vnc/vnc_tight.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/vl_log.h"

namespace {

// The area is worked through in bands of this many rows, each cut into cells
// of this many columns; a run of cells of one class becomes one rectangle.
// 32 rows by 2048 columns is also the largest JPEG rectangle (65536 pixels).
constexpr int32_t TIGHT_BAND_ROWS = 32;
constexpr int32_t TIGHT_CELL_COLUMNS = 64;
constexpr int32_t TIGHT_MAX_WIDTH = 2048;
constexpr int32_t TIGHT_MAX_RUN_CELLS = TIGHT_MAX_WIDTH / TIGHT_CELL_COLUMNS;
// Most bytes of basic or palette data before compression in one rectangle.
constexpr int32_t TIGHT_MAX_DATA = 65536;
// Data shorter than this goes out as it is, without zlib.
constexpr int32_t TIGHT_MIN_TO_COMPRESS = 12;
constexpr int32_t TIGHT_MAX_PALETTE = 256;
// With JPEG on, a cell of more colours than this counts as photo-like.
constexpr int32_t TIGHT_JPEG_MAX_PALETTE = 96;
// A JPEG image costs about 600 bytes of tables and headers: smaller areas of
// many colours go out as basic data instead.
constexpr int32_t TIGHT_JPEG_MIN_AREA = 1024;

constexpr uint8_t TIGHT_CONTROL_FILL = 0x80;
constexpr uint8_t TIGHT_CONTROL_JPEG = 0x90;
constexpr uint8_t TIGHT_CONTROL_FILTER = 0x40;
constexpr uint8_t TIGHT_FILTER_PALETTE = 1;

// Stream 3 (gradient differences) is never used.
enum TightStream { STREAM_FULL = 0, STREAM_MONO = 1, STREAM_INDEXED = 2 };

// A run joins cells of one class only, so that two-colour cells (text in a
// bitmap font) keep their one bit per pixel beside cells of more colours.
enum CellClass : uint8_t { CELL_SOLID, CELL_TWO, CELL_FEW, CELL_MANY };

// JPEG quality and chroma subsampling by the viewer's quality level.
struct JpegSetting {
    int quality;
    int subsampling;
};
constexpr JpegSetting jpegSettings[10] = {
    {15, TJSAMP_420}, {25, TJSAMP_420}, {35, TJSAMP_420}, {45, TJSAMP_420}, {55, TJSAMP_420},
    {65, TJSAMP_420}, {75, TJSAMP_422}, {82, TJSAMP_422}, {90, TJSAMP_444}, {95, TJSAMP_444},
};

// The colours of an area, in the order first seen, with their indices: an
// open-addressing table whose slots are cleared by bumping a generation.
struct TightPalette {
    static constexpr uint32_t SLOTS = 1024;
    uint32_t key[SLOTS];
    uint32_t stamp[SLOTS];
    uint8_t index[SLOTS];
    uint32_t generation;
    uint32_t colours[TIGHT_MAX_PALETTE];
    int32_t count;

    void clear()
    {
        if (++generation == 0) {
            memset(stamp, 0, sizeof(stamp));
            generation = 1;
        }
        count = 0;
    }
    // The index of v, adding it when new; -1 when it is new and `limit`
    // colours are in already.
    int32_t insert(uint32_t v, int32_t limit)
    {
        uint32_t h = (v * 2654435761u) >> 22;
        for (;;) {
            if (stamp[h] != generation) {
                if (count >= limit)
                    return -1;
                stamp[h] = generation;
                key[h] = v;
                index[h] = static_cast<uint8_t>(count);
                colours[count] = v;
                return count++;
            }
            if (key[h] == v)
                return index[h];
            h = (h + 1) & (SLOTS - 1);
        }
    }
};

}  // namespace

struct VncTightState {
    z_stream streams[4];
    int32_t streamReady[4];
    int32_t streamLevel[4];
    int32_t streamUsed[4];  // took data since the last reset
    uint8_t pendingReset;   // reset bits for the next rectangle
    int32_t compressLevel;
    int32_t jpegQuality;
    tjhandle jpeg;
    TightPalette palette;
    std::vector<uint8_t> data;      // filtered data of one rectangle
    std::vector<uint8_t> deflated;  // its compressed form
    std::vector<uint8_t> rgb;       // JPEG input when the format needs converting
    std::vector<uint8_t> jpegOut;
    std::vector<uint8_t> cellClass;     // per cell of a band
    std::vector<int32_t> cellCount;     // its number of colours (when a few)
    std::vector<uint32_t> cellColours;  // and they, TIGHT_MAX_PALETTE per cell
};

namespace {

// What one call works with.
struct TightJob {
    VncTightState* s;
    const ClientPixelFormat* f;
    const uint8_t* pixels;
    int32_t stride;
    int32_t bytes;  // per pixel in the picture
    bool compact;   // pixels go out as 3-byte TPIXELs
    bool jpeg;      // JPEG may be used in this call
    std::vector<uint8_t>* out;
    std::vector<VncRect>* jpegAreas;
    int32_t count;  // rectangles appended
    bool scaleReady;
    uint8_t scale[3][256];  // channel value -> 0..255, for maxima up to 255
};

const uint8_t* tight_at(const TightJob& j, int32_t x, int32_t y)
{
    return j.pixels + static_cast<ptrdiff_t>(y) * j.stride + static_cast<ptrdiff_t>(x) * j.bytes;
}

// A pixel's bytes as they lie in memory, as a number (any fixed mapping does
// for telling colours apart).
template <int B>
inline uint32_t tight_raw(const uint8_t* p)
{
    uint32_t v = 0;
    memcpy(&v, p, B);
    return v;
}

// The pixel value in the viewer's byte order.
inline uint32_t tight_value(const uint8_t* p, int32_t bytes, bool bigEndian)
{
    if (bytes == 1)
        return p[0];
    if (bytes == 2)
        return bigEndian ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
    return bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                     : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

inline uint32_t tight_channel(uint32_t v, int32_t shift)
{
    return (shift >= 0 && shift < 32) ? (v >> shift) & 0xFF : 0;
}

// Writes the pixel at p as a TPIXEL: 3 bytes red, green, blue when the format
// is compact, else its own bytes.
inline uint8_t* tight_putPixel(const TightJob& j, const uint8_t* p, uint8_t* dst)
{
    if (j.compact) {
        const uint32_t v = tight_value(p, 4, j.f->bigEndian != 0);
        dst[0] = static_cast<uint8_t>(tight_channel(v, j.f->redShift));
        dst[1] = static_cast<uint8_t>(tight_channel(v, j.f->greenShift));
        dst[2] = static_cast<uint8_t>(tight_channel(v, j.f->blueShift));
        return dst + 3;
    }
    memcpy(dst, p, static_cast<size_t>(j.bytes));
    return dst + j.bytes;
}

// The same for a colour known by its raw number.
void tight_appendColour(const TightJob& j, uint32_t raw)
{
    uint8_t bytes[4];
    uint8_t tpixel[4];
    memcpy(bytes, &raw, 4);
    uint8_t* end = tight_putPixel(j, bytes, tpixel);
    j.out->insert(j.out->end(), tpixel, end);
}

void tight_appendHeader(std::vector<uint8_t>* out, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const uint8_t header[12] = {
        static_cast<uint8_t>(x >> 8),
        static_cast<uint8_t>(x),
        static_cast<uint8_t>(y >> 8),
        static_cast<uint8_t>(y),
        static_cast<uint8_t>(w >> 8),
        static_cast<uint8_t>(w),
        static_cast<uint8_t>(h >> 8),
        static_cast<uint8_t>(h),
        0,
        0,
        0,
        VNC_ENCODING_TIGHT,
    };
    out->insert(out->end(), header, header + 12);
}

void tight_appendLength(std::vector<uint8_t>* out, uint32_t length)
{
    out->push_back(static_cast<uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        out->push_back(static_cast<uint8_t>(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            out->push_back(static_cast<uint8_t>(length >> 14));
    }
}

// The rectangle header and the control byte, with the reset bits owed.
void tight_begin(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t control)
{
    tight_appendHeader(j.out, x, y, w, h);
    j.out->push_back(static_cast<uint8_t>(control | j.s->pendingReset));
    j.s->pendingReset = 0;
    j.count += 1;
}

int tight_zlibLevel(const VncTightState* s, int stream)
{
    if (s->compressLevel < 0)
        return stream == STREAM_FULL ? 1 : 6;
    return std::max(1, s->compressLevel);
}

// Sends a rectangle's data: as it is when short, else its compact length and
// the bytes deflated on the stream, ending with a sync flush.  Returns 0, or
// -1 when the stream took input but could not finish.
int32_t tight_sendData(TightJob& j, int stream, const uint8_t* data, int32_t length)
{
    if (length < TIGHT_MIN_TO_COMPRESS) {
        j.out->insert(j.out->end(), data, data + length);
        return 0;
    }
    VncTightState* s = j.s;
    z_stream& zs = s->streams[stream];
    std::vector<uint8_t>& buf = s->deflated;
    buf.resize(static_cast<size_t>(length) + static_cast<size_t>(length) / 64 + 64);
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    const uLong outBefore = zs.total_out;
    // A new level applies from here on; the previous rectangle ended with a
    // sync flush, so what deflateParams writes (at most an empty block) goes
    // with this rectangle's data.
    const int level = tight_zlibLevel(s, stream);
    if (level != s->streamLevel[stream]) {
        zs.next_in = nullptr;
        zs.avail_in = 0;
        if (deflateParams(&zs, level, Z_DEFAULT_STRATEGY) == Z_OK)
            s->streamLevel[stream] = level;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(length);
    s->streamUsed[stream] = 1;
    for (;;) {
        const int result = deflate(&zs, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR)
            return -1;
        if (zs.avail_in == 0 && zs.avail_out != 0)
            break;
        if (zs.avail_out != 0)  // input left but no room was lacking: stuck
            return -1;
        const size_t used = buf.size();
        buf.resize(used * 2);
        zs.next_out = buf.data() + used;
        zs.avail_out = static_cast<uInt>(buf.size() - used);
    }
    const uint32_t written = static_cast<uint32_t>(zs.total_out - outBefore);
    tight_appendLength(j.out, written);
    j.out->insert(j.out->end(), buf.data(), buf.data() + written);
    return 0;
}

// The number of colours in an area, counting up to `limit` (limit + 1 means
// more); the palette then holds them (the first `limit` when more).
template <int B>
int32_t tight_countColours(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h, int32_t limit)
{
    TightPalette& pal = j.s->palette;
    pal.clear();
    const uint8_t* row = tight_at(j, x, y);
    // The last two colours seen skip the table: text alternates between two.
    uint32_t prev = tight_raw<B>(row);
    uint32_t other = prev;
    pal.insert(prev, limit);
    for (int32_t r = 0; r < h; ++r, row += j.stride) {
        for (int32_t c = 0; c < w; ++c) {
            const uint32_t v = tight_raw<B>(row + c * B);
            if (v == prev)
                continue;
            other = prev;
            prev = v;
            if (v == other)
                continue;
            if (pal.insert(v, limit) < 0)
                return limit + 1;
        }
    }
    return pal.count;
}

void tight_emitFill(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t raw)
{
    for (int32_t done = 0; done < w; done += TIGHT_MAX_WIDTH) {
        tight_begin(j, x + done, y, std::min(TIGHT_MAX_WIDTH, w - done), h, TIGHT_CONTROL_FILL);
        tight_appendColour(j, raw);
    }
}

// A palette rectangle of the colours the palette holds (2 to 256, all the
// area's colours).  The area is at most 2048 wide and 65536 pixels.
template <int B>
int32_t tight_emitPalette(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h)
{
    TightPalette& pal = j.s->palette;
    const int32_t n = pal.count;
    const int stream = n == 2 ? STREAM_MONO : STREAM_INDEXED;
    tight_begin(j, x, y, w, h, static_cast<uint8_t>(stream << 4 | TIGHT_CONTROL_FILTER));
    j.out->push_back(TIGHT_FILTER_PALETTE);
    j.out->push_back(static_cast<uint8_t>(n - 1));
    for (int32_t i = 0; i < n; ++i)
        tight_appendColour(j, pal.colours[i]);

    std::vector<uint8_t>& data = j.s->data;
    const uint8_t* row = tight_at(j, x, y);
    if (n == 2) {
        // One bit per pixel, most significant first, rows padded to bytes.
        const int32_t rowBytes = (w + 7) / 8;
        data.resize(static_cast<size_t>(rowBytes) * h);
        const uint32_t one = pal.colours[1];
        uint8_t* dst = data.data();
        for (int32_t r = 0; r < h; ++r, row += j.stride) {
            int32_t c = 0;
            for (; c + 8 <= w; c += 8) {
                uint32_t bits = 0;
                for (int32_t k = 0; k < 8; ++k)
                    bits = bits << 1 | (tight_raw<B>(row + (c + k) * B) == one ? 1u : 0u);
                *dst++ = static_cast<uint8_t>(bits);
            }
            if (c < w) {
                uint32_t bits = 0;
                for (int32_t k = 0; k < 8; ++k)
                    bits = bits << 1 |
                           (c + k < w && tight_raw<B>(row + (c + k) * B) == one ? 1u : 0u);
                *dst++ = static_cast<uint8_t>(bits);
            }
        }
    } else {
        data.resize(static_cast<size_t>(w) * h);
        uint8_t* dst = data.data();
        uint32_t prev = tight_raw<B>(row);
        uint8_t prevIndex = static_cast<uint8_t>(pal.insert(prev, TIGHT_MAX_PALETTE));
        uint32_t other = prev;
        uint8_t otherIndex = prevIndex;
        for (int32_t r = 0; r < h; ++r, row += j.stride) {
            for (int32_t c = 0; c < w; ++c) {
                const uint32_t v = tight_raw<B>(row + c * B);
                if (v != prev) {
                    std::swap(prev, other);
                    std::swap(prevIndex, otherIndex);
                    if (v != prev) {
                        prev = v;
                        prevIndex = static_cast<uint8_t>(pal.insert(v, TIGHT_MAX_PALETTE));
                    }
                }
                *dst++ = prevIndex;
            }
        }
    }
    return tight_sendData(j, stream, data.data(), static_cast<int32_t>(data.size()));
}

// Basic rectangles of the area's own pixels, split so that none holds more
// than 64 KB of data.  They carry no filter: the gradient filter is left out
// because some browser viewers cannot decode it and drop the connection.
int32_t tight_emitBasic(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t pixelBytes = j.compact ? 3 : j.bytes;
    const int32_t pieceWidth =
        std::min(TIGHT_MAX_WIDTH, std::max(1, TIGHT_MAX_DATA / (h * pixelBytes)));
    const int32_t pieceRows = std::min(h, std::max(1, TIGHT_MAX_DATA / pixelBytes));
    for (int32_t py = 0; py < h; py += pieceRows) {
        const int32_t ph = std::min(pieceRows, h - py);
        for (int32_t px = 0; px < w; px += pieceWidth) {
            const int32_t pw = std::min(pieceWidth, w - px);
            tight_begin(j, x + px, y + py, pw, ph, static_cast<uint8_t>(STREAM_FULL << 4));
            std::vector<uint8_t>& data = j.s->data;
            data.resize(static_cast<size_t>(pw) * ph * pixelBytes);
            uint8_t* dst = data.data();
            for (int32_t r = 0; r < ph; ++r) {
                const uint8_t* src = tight_at(j, x + px, y + py + r);
                if (j.compact) {
                    for (int32_t c = 0; c < pw; ++c)
                        dst = tight_putPixel(j, src + c * 4, dst);
                } else {
                    memcpy(dst, src, static_cast<size_t>(pw) * j.bytes);
                    dst += static_cast<size_t>(pw) * j.bytes;
                }
            }
            if (tight_sendData(j, STREAM_FULL, data.data(), static_cast<int32_t>(data.size())) < 0)
                return -1;
        }
    }
    return 0;
}

// The TurboJPEG layout of a 32-bit format whose channels are whole bytes,
// or -1 when the pixels must be converted first.
int tight_jpegLayout(const ClientPixelFormat& f)
{
    if (f.bpp != 32 || f.redMax != 255 || f.greenMax != 255 || f.blueMax != 255)
        return -1;
    auto byteOf = [&](int32_t shift) {
        if (shift < 0 || shift > 24 || shift % 8 != 0)
            return -1;
        return f.bigEndian ? 3 - shift / 8 : shift / 8;
    };
    const int r = byteOf(f.redShift), g = byteOf(f.greenShift), b = byteOf(f.blueShift);
    if (r == 0 && g == 1 && b == 2)
        return TJPF_RGBX;
    if (r == 2 && g == 1 && b == 0)
        return TJPF_BGRX;
    if (r == 3 && g == 2 && b == 1)
        return TJPF_XBGR;
    if (r == 1 && g == 2 && b == 3)
        return TJPF_XRGB;
    return -1;
}

// A channel value of the format scaled to 0..255.
inline uint8_t tight_scaled(const TightJob& j, int k, uint32_t v, int32_t shift, int32_t max)
{
    const uint32_t m = static_cast<uint32_t>(max) & 0xFFFF;
    const uint32_t c = (shift >= 0 && shift < 32) ? (v >> shift) & m : 0;
    if (m <= 255)
        return j.scale[k][c];
    return static_cast<uint8_t>((c * 255 + m / 2) / m);
}

// Converts an area to packed red, green, blue.
void tight_toRgb(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst)
{
    const ClientPixelFormat& f = *j.f;
    if (!j.scaleReady) {
        const int32_t maxima[3] = {f.redMax, f.greenMax, f.blueMax};
        for (int k = 0; k < 3; ++k) {
            const uint32_t m = static_cast<uint32_t>(maxima[k]) & 0xFFFF;
            for (uint32_t c = 0; c < 256; ++c)
                j.scale[k][c] = static_cast<uint8_t>(
                    m == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + m / 2) / m));
        }
        j.scaleReady = true;
    }
    const bool be = f.bigEndian != 0;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = tight_at(j, x, y + r);
        for (int32_t c = 0; c < w; ++c, p += j.bytes) {
            const uint32_t v = tight_value(p, j.bytes, be);
            *dst++ = tight_scaled(j, 0, v, f.redShift, f.redMax);
            *dst++ = tight_scaled(j, 1, v, f.greenShift, f.greenMax);
            *dst++ = tight_scaled(j, 2, v, f.blueShift, f.blueMax);
        }
    }
}

// A JPEG rectangle (at most 2048 wide and 65536 pixels); basic data instead
// when the JPEG library fails.
int32_t tight_emitJpeg(TightJob& j, int32_t x, int32_t y, int32_t w, int32_t h)
{
    VncTightState* s = j.s;
    const JpegSetting& setting = jpegSettings[s->jpegQuality];
    int layout = tight_jpegLayout(*j.f);
    const unsigned char* src = tight_at(j, x, y);
    int pitch = j.stride;
    if (layout < 0) {
        s->rgb.resize(static_cast<size_t>(w) * h * 3);
        tight_toRgb(j, x, y, w, h, s->rgb.data());
        src = s->rgb.data();
        pitch = w * 3;
        layout = TJPF_RGB;
    }
    const unsigned long room = tjBufSize(w, h, setting.subsampling);
    if (s->jpegOut.size() < room)
        s->jpegOut.resize(room);
    unsigned char* jpegBuf = s->jpegOut.data();
    unsigned long jpegSize = room;
    if (tjCompress2(s->jpeg, src, w, pitch, h, layout, &jpegBuf, &jpegSize, setting.subsampling,
                    setting.quality, TJFLAG_NOREALLOC) != 0) {
        vl_log("JPEG compression failed: %s\n", tjGetErrorStr2(s->jpeg));
        return tight_emitBasic(j, x, y, w, h);
    }
    tight_begin(j, x, y, w, h, TIGHT_CONTROL_JPEG);
    tight_appendLength(j.out, static_cast<uint32_t>(jpegSize));
    j.out->insert(j.out->end(), jpegBuf, jpegBuf + jpegSize);
    if (j.jpegAreas != nullptr)
        j.jpegAreas->push_back(VncRect{x, y, w, h});
    return 0;
}

// The palette set to the colours of cells [first, end) of the band, as the
// classing found them.  Returns false when they are more than `limit`.
bool tight_cellPalette(VncTightState* s, int32_t first, int32_t end, int32_t limit)
{
    TightPalette& pal = s->palette;
    pal.clear();
    for (int32_t i = first; i < end; ++i) {
        const uint32_t* colours = &s->cellColours[static_cast<size_t>(i) * TIGHT_MAX_PALETTE];
        for (int32_t k = 0; k < s->cellCount[i]; ++k)
            if (pal.insert(colours[k], limit) < 0)
                return false;
    }
    return true;
}

// A run of cells [first, end) of a few colours each, the area x, y, w, h:
// one palette rectangle when the run holds at most 256 colours, else one per
// cell.
template <int B>
int32_t tight_emitFew(TightJob& j, int32_t first, int32_t end, int32_t x, int32_t y, int32_t w,
                      int32_t h)
{
    // One-byte pixels are as small as palette indices: only the bitmap of
    // two colours beats sending them as they are.
    const int32_t limit = B == 1 ? 2 : TIGHT_MAX_PALETTE;
    if (tight_cellPalette(j.s, first, end, limit))
        return tight_emitPalette<B>(j, x, y, w, h);
    for (int32_t i = first; i < end; ++i) {
        const int32_t cx = x + (i - first) * TIGHT_CELL_COLUMNS;
        const int32_t cw = std::min(TIGHT_CELL_COLUMNS, x + w - cx);
        const int32_t result = tight_cellPalette(j.s, i, i + 1, limit)
                                   ? tight_emitPalette<B>(j, cx, y, cw, h)
                                   : tight_emitBasic(j, cx, y, cw, h);
        if (result < 0)
            return -1;
    }
    return 0;
}

template <int B>
int32_t tight_encode(TightJob& j, const VncRect& r)
{
    VncTightState* s = j.s;
    if (tight_countColours<B>(j, r.x, r.y, r.width, r.height, 1) == 1) {
        tight_emitFill(j, r.x, r.y, r.width, r.height, s->palette.colours[0]);
        return 0;
    }
    const int32_t fewLimit = j.jpeg ? TIGHT_JPEG_MAX_PALETTE : TIGHT_MAX_PALETTE;
    const int32_t cells = (r.width + TIGHT_CELL_COLUMNS - 1) / TIGHT_CELL_COLUMNS;
    s->cellClass.resize(static_cast<size_t>(cells));
    s->cellCount.resize(static_cast<size_t>(cells));
    s->cellColours.resize(static_cast<size_t>(cells) * TIGHT_MAX_PALETTE);
    for (int32_t by = 0; by < r.height; by += TIGHT_BAND_ROWS) {
        const int32_t y = r.y + by;
        const int32_t h = std::min(TIGHT_BAND_ROWS, r.height - by);
        for (int32_t i = 0; i < cells; ++i) {
            const int32_t x = r.x + i * TIGHT_CELL_COLUMNS;
            const int32_t w = std::min(TIGHT_CELL_COLUMNS, r.x + r.width - x);
            const int32_t n = tight_countColours<B>(j, x, y, w, h, fewLimit);
            s->cellClass[i] = n == 1          ? CELL_SOLID
                              : n == 2        ? CELL_TWO
                              : n <= fewLimit ? CELL_FEW
                                              : CELL_MANY;
            s->cellCount[i] = n <= fewLimit ? n : 0;
            memcpy(&s->cellColours[static_cast<size_t>(i) * TIGHT_MAX_PALETTE], s->palette.colours,
                   sizeof(uint32_t) * static_cast<size_t>(s->cellCount[i]));
        }
        for (int32_t i = 0; i < cells;) {
            const uint8_t kind = s->cellClass[i];
            int32_t end = i + 1;
            while (end < cells && end - i < TIGHT_MAX_RUN_CELLS && s->cellClass[end] == kind &&
                   (kind != CELL_SOLID ||
                    s->cellColours[static_cast<size_t>(end) * TIGHT_MAX_PALETTE] ==
                        s->cellColours[static_cast<size_t>(i) * TIGHT_MAX_PALETTE]))
                ++end;
            const int32_t x = r.x + i * TIGHT_CELL_COLUMNS;
            const int32_t w = std::min(end * TIGHT_CELL_COLUMNS, r.width) - i * TIGHT_CELL_COLUMNS;
            int32_t result = 0;
            if (kind == CELL_SOLID)
                tight_emitFill(j, x, y, w, h,
                               s->cellColours[static_cast<size_t>(i) * TIGHT_MAX_PALETTE]);
            else if (kind == CELL_TWO || kind == CELL_FEW)
                result = tight_emitFew<B>(j, i, end, x, y, w, h);
            else if (j.jpeg && w * h >= TIGHT_JPEG_MIN_AREA)
                result = tight_emitJpeg(j, x, y, w, h);
            else
                result = tight_emitBasic(j, x, y, w, h);
            if (result < 0)
                return -1;
            i = end;
        }
    }
    return 0;
}

}  // namespace

bool vnc_tightCompactPixels(const ClientPixelFormat& f)
{
    return f.bpp == 32 && f.depth == 24 && f.trueColour != 0 && f.redMax == 255 &&
           f.greenMax == 255 && f.blueMax == 255;
}

bool vnc_tightJpegFormat(const ClientPixelFormat& f)
{
    return f.trueColour != 0 && (f.bpp == 16 || f.bpp == 32);
}

VncTightState* vnc_tightStart()
{
    VncTightState* s = new (std::nothrow) VncTightState();
    if (s == nullptr) {
        vl_log("Tight: no memory for the encoder state\n");
        return nullptr;
    }
    s->compressLevel = -1;
    s->jpegQuality = -1;
    for (int i = 0; i < 4; ++i) {
        s->streamLevel[i] = tight_zlibLevel(s, i);
        if (deflateInit2(&s->streams[i], s->streamLevel[i], Z_DEFLATED, 15, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            vl_log("Tight: deflate stream %d could not be set up\n", i);
            vnc_tightEnd(s);
            return nullptr;
        }
        s->streamReady[i] = 1;
    }
    // Without a JPEG compressor the state still works, losslessly.
    s->jpeg = tjInitCompress();
    if (s->jpeg == nullptr)
        vl_log("Tight: no JPEG compressor: %s\n", tjGetErrorStr2(nullptr));
    return s;
}

void vnc_tightEnd(VncTightState* s)
{
    if (s == nullptr)
        return;
    for (int i = 0; i < 4; ++i)
        if (s->streamReady[i])
            deflateEnd(&s->streams[i]);
    if (s->jpeg != nullptr)
        tjDestroy(s->jpeg);
    delete s;
}

void vnc_tightSetLevels(VncTightState* s, int32_t compressLevel, int32_t jpegQuality)
{
    s->compressLevel = (compressLevel >= 0 && compressLevel <= 9) ? compressLevel : -1;
    s->jpegQuality = (jpegQuality >= 0 && jpegQuality <= 9) ? jpegQuality : -1;
}

void vnc_tightResetStreams(VncTightState* s)
{
    for (int i = 0; i < 4; ++i) {
        if (!s->streamUsed[i])
            continue;
        deflateReset(&s->streams[i]);
        s->streamUsed[i] = 0;
        s->pendingReset = static_cast<uint8_t>(s->pendingReset | (1 << i));
    }
}

int32_t vnc_tightEncodeRect(VncTightState* s, const ClientPixelFormat& f, const uint8_t* pixels,
                            int32_t stride, const VncRect& r, bool allowJpeg,
                            std::vector<uint8_t>* out, std::vector<VncRect>* jpegAreas)
{
    if (r.width <= 0 || r.height <= 0 || (f.bpp != 8 && f.bpp != 16 && f.bpp != 32))
        return 0;
    TightJob j;
    j.s = s;
    j.f = &f;
    j.pixels = pixels;
    j.stride = stride;
    j.bytes = f.bpp / 8;
    j.compact = vnc_tightCompactPixels(f);
    j.jpeg = allowJpeg && s->jpegQuality >= 0 && s->jpeg != nullptr && vnc_tightJpegFormat(f);
    j.out = out;
    j.jpegAreas = jpegAreas;
    j.count = 0;
    j.scaleReady = false;
    int32_t result;
    if (j.bytes == 1)
        result = tight_encode<1>(j, r);
    else if (j.bytes == 2)
        result = tight_encode<2>(j, r);
    else
        result = tight_encode<4>(j, r);
    return result < 0 ? -1 : j.count;
}
