// Frame check: grabs the source frame, samples it at the virtual display's
// size (nearest neighbour), compares every sample with the one seen at the
// same virtual pixel by the previous check, translates the changed samples
// into the viewer's pixel format and marks the 50-row bands that changed.
//
// This runs on the GUI thread, so the unchanged case is kept to one load,
// one compare per pixel: source columns come from a precomputed map, and
// translation happens only for samples that differ.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vnc/vnc_engine.h"

namespace {

// Source column of each virtual column; rebuilt when either width changes.
std::vector<int32_t> colMap;
int32_t colMapSrcWidth = -1;
int32_t colMapVWidth = -1;

const int32_t* vnc_columnMap(int32_t srcWidth, int32_t vWidth)
{
    if (colMapSrcWidth != srcWidth || colMapVWidth != vWidth) {
        colMap.resize(static_cast<size_t>(vWidth));
        for (int32_t x = 0; x < vWidth; ++x)
            colMap[x] = static_cast<int32_t>(static_cast<int64_t>(x) * srcWidth / vWidth);
        colMapSrcWidth = srcWidth;
        colMapVWidth = vWidth;
    }
    return colMap.data();
}

inline uint32_t vnc_load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint16_t vnc_load16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Writes a client pixel value in its byte order.
template <int Bytes, bool BigEndian>
inline void vnc_storePixel(uint8_t* dst, uint32_t v)
{
    if constexpr (Bytes == 1) {
        dst[0] = static_cast<uint8_t>(v);
    } else if constexpr (Bytes == 2) {
        if constexpr (BigEndian) {
            dst[0] = static_cast<uint8_t>(v >> 8);
            dst[1] = static_cast<uint8_t>(v);
        } else {
            dst[0] = static_cast<uint8_t>(v);
            dst[1] = static_cast<uint8_t>(v >> 8);
        }
    } else {
        if constexpr (BigEndian)
            v = __builtin_bswap32(v);
        memcpy(dst, &v, 4);
    }
}

uint32_t vnc_shiftLeft(uint32_t v, int32_t shift)
{
    return (shift >= 0 && shift < 32) ? (v << shift) : 0;
}

// Every bit from bit 0 up to the highest set bit of a channel maximum.
uint32_t vnc_channelBits(int32_t max)
{
    uint32_t bits = static_cast<uint32_t>(max) & 0xFFFF;
    bits |= bits >> 1;
    bits |= bits >> 2;
    bits |= bits >> 4;
    bits |= bits >> 8;
    return bits;
}

// Fills the three 256-entry blocks (red, blue, green) for a client format.
void vnc_fillColourTable(int32_t* table, const ClientPixelFormat& f)
{
    for (uint32_t i = 0; i < 256; ++i) {
        table[i] = static_cast<int32_t>(
            vnc_shiftLeft(i * static_cast<uint32_t>(f.redMax & 0xFFFF) / 255, f.redShift));
        table[256 + i] = static_cast<int32_t>(
            vnc_shiftLeft(i * static_cast<uint32_t>(f.blueMax & 0xFFFF) / 255, f.blueShift));
        table[512 + i] = static_cast<int32_t>(
            vnc_shiftLeft(i * static_cast<uint32_t>(f.greenMax & 0xFFFF) / 255, f.greenShift));
    }
}

void vnc_formatKey(const ClientPixelFormat& f, int32_t key[7])
{
    key[0] = f.depth;
    key[1] = f.redMax;
    key[2] = f.greenMax;
    key[3] = f.blueMax;
    key[4] = f.redShift;
    key[5] = f.greenShift;
    key[6] = f.blueShift;
}

// True when the viewer's format is the source layout itself, so that the
// sample can be stored as it is.
bool vnc_isSourceLayout(const ClientPixelFormat& c, const SourcePixelFormat& s)
{
    if (c.bpp != s.bpp || c.bigEndian != 0)
        return false;
    if (s.bpp == 32)  // the capture buffer: blue, green, red, a fourth byte
        return c.redMax == 255 && c.greenMax == 255 && c.blueMax == 255 && c.redShift == 16 &&
               c.greenShift == 8 && c.blueShift == 0;
    return c.redMax == s.redMax && c.greenMax == s.greenMax && c.blueMax == s.blueMax &&
           c.redShift == s.redShift && c.greenShift == s.greenShift && c.blueShift == s.blueShift;
}

// Translation of a 32-bit capture sample (blue, green, red, fourth byte in
// memory order) through the colour table.
struct TableTranslate32 {
    const int32_t* t;
    uint32_t fill;  // the unused bits, set
    uint32_t operator()(uint32_t s) const
    {
        return static_cast<uint32_t>(t[(s >> 16) & 0xFF] | t[256 + (s & 0xFF)] |
                                     t[512 + ((s >> 8) & 0xFF)]) |
               fill;
    }
};

// The sample as it is, with the unused bits set (the capture's fourth byte
// carries no colour and may hold anything).
struct CopyTranslate {
    uint32_t fill;
    uint32_t operator()(uint32_t s) const { return s | fill; }
};

// Translation of a 16-bit source sample by per-component tables (at most 256
// values per component), built once per check.
struct ScaledTranslate16 {
    uint32_t red[256];
    uint32_t green[256];
    uint32_t blue[256];
    int32_t redShift, greenShift, blueShift;
    uint32_t redMax, greenMax, blueMax;
    uint32_t fill;

    void build(const SourcePixelFormat& s, const ClientPixelFormat& c)
    {
        fill = vnc_unusedBits(c);
        redShift = s.redShift;
        greenShift = s.greenShift;
        blueShift = s.blueShift;
        redMax = static_cast<uint32_t>(s.redMax) & 0xFF;
        greenMax = static_cast<uint32_t>(s.greenMax) & 0xFF;
        blueMax = static_cast<uint32_t>(s.blueMax) & 0xFF;
        auto fillChannel = [](uint32_t* out, uint32_t srcMax, int32_t clientMax,
                              int32_t clientShift) {
            for (uint32_t i = 0; i <= srcMax; ++i) {
                uint32_t v = srcMax ? i * static_cast<uint32_t>(clientMax & 0xFFFF) / srcMax : 0;
                out[i] = vnc_shiftLeft(v, clientShift);
            }
        };
        fillChannel(red, redMax, c.redMax, c.redShift);
        fillChannel(green, greenMax, c.greenMax, c.greenShift);
        fillChannel(blue, blueMax, c.blueMax, c.blueShift);
    }
    uint32_t operator()(uint32_t s) const
    {
        return red[(s >> redShift) & redMax] | green[(s >> greenShift) & greenMax] |
               blue[(s >> blueShift) & blueMax] | fill;
    }
};

struct CheckArea {
    const uint8_t* src;
    int32_t srcWidth, srcHeight;
    int32_t vWidth, vHeight;
    const int32_t* cols;
    uint8_t* prev;
    uint8_t* vFrame;
    uint8_t* bands;
    size_t bandCount;
    int32_t colFirst, colEnd;  // the columns compared
    uint8_t* tiles;            // bandCount x tileColumns marks
    int32_t tileColumns;
    int32_t* firstRow;  // per band
    int32_t* lastRow;
};

// Compares rows [first, end) and translates the changed samples.  Returns
// whether any sample changed.
template <typename Sample, int Bytes, bool BigEndian, typename Translate>
bool vnc_checkRows(const CheckArea& a, int32_t first, int32_t end, const Translate& translate)
{
    constexpr size_t srcBytes = sizeof(Sample);
    bool anyChange = false;
    const size_t vWidth = static_cast<size_t>(a.vWidth);
    for (int32_t y = first; y < end; ++y) {
        const int64_t sy = static_cast<int64_t>(y) * a.srcHeight / a.vHeight;
        const uint8_t* srow = a.src + static_cast<size_t>(sy) * a.srcWidth * srcBytes;
        Sample* prow = reinterpret_cast<Sample*>(a.prev) + static_cast<size_t>(y) * vWidth;
        uint8_t* vrow = a.vFrame + static_cast<size_t>(y) * vWidth * Bytes;
        const int32_t* cols = a.cols;
        auto sample = [srow, cols](size_t x) -> Sample {
            const uint8_t* sp = srow + static_cast<size_t>(cols[x]) * srcBytes;
            if constexpr (srcBytes == 4)
                return vnc_load32(sp);
            else
                return vnc_load16(sp);
        };
        const size_t band = static_cast<size_t>(y / VNC_BAND_ROWS);
        uint8_t* tiles = band < a.bandCount && a.tiles != nullptr
                             ? a.tiles + band * static_cast<size_t>(a.tileColumns)
                             : nullptr;
        auto update = [&](size_t x, Sample s) {
            if (s == prow[x])
                return false;
            prow[x] = s;
            vnc_storePixel<Bytes, BigEndian>(vrow + x * Bytes, translate(s));
            if (tiles != nullptr)
                tiles[x / VNC_TILE_COLUMNS] = 1;
            return true;
        };
        bool rowChanged = false;
        size_t x = static_cast<size_t>(a.colFirst);
        const size_t colEnd = static_cast<size_t>(a.colEnd);
        // Four samples per step with one branch: the unchanged case is the
        // common one and should cost little more than its loads.
        for (; x + 4 <= colEnd; x += 4) {
            const Sample s0 = sample(x), s1 = sample(x + 1), s2 = sample(x + 2), s3 = sample(x + 3);
            if (((s0 ^ prow[x]) | (s1 ^ prow[x + 1]) | (s2 ^ prow[x + 2]) | (s3 ^ prow[x + 3])) ==
                0)
                continue;
            rowChanged |= update(x, s0);
            rowChanged |= update(x + 1, s1);
            rowChanged |= update(x + 2, s2);
            rowChanged |= update(x + 3, s3);
        }
        for (; x < colEnd; ++x)
            rowChanged |= update(x, sample(x));
        if (rowChanged) {
            anyChange = true;
            if (band < a.bandCount) {
                a.bands[band] = 1;
                if (a.firstRow != nullptr) {
                    if (a.firstRow[band] < 0 || a.firstRow[band] > y)
                        a.firstRow[band] = y;
                    if (a.lastRow[band] < y)
                        a.lastRow[band] = y;
                }
            }
        }
    }
    return anyChange;
}

// Picks the instance for the client's pixel size and byte order.
template <typename Sample, typename Translate>
bool vnc_checkRowsFor(const CheckArea& a, int32_t first, int32_t end, int32_t bpp, bool bigEndian,
                      const Translate& translate)
{
    switch (bpp) {
    case 8:
        return vnc_checkRows<Sample, 1, false>(a, first, end, translate);
    case 16:
        return bigEndian ? vnc_checkRows<Sample, 2, true>(a, first, end, translate)
                         : vnc_checkRows<Sample, 2, false>(a, first, end, translate);
    default:
        return bigEndian ? vnc_checkRows<Sample, 4, true>(a, first, end, translate)
                         : vnc_checkRows<Sample, 4, false>(a, first, end, translate);
    }
}

// Fills vFrame with the translation of the fill pattern, so that a sample
// equal to the pattern (not seen as changed by a forced check) still shows
// its own colour.
void vnc_fillFrame(uint8_t* vFrame, int32_t fbSize, int32_t bytes, bool bigEndian,
                   uint32_t fillValue)
{
    uint8_t pixel[4];
    switch (bytes) {
    case 1:
        vnc_storePixel<1, false>(pixel, fillValue);
        break;
    case 2:
        bigEndian ? vnc_storePixel<2, true>(pixel, fillValue)
                  : vnc_storePixel<2, false>(pixel, fillValue);
        break;
    default:
        bigEndian ? vnc_storePixel<4, true>(pixel, fillValue)
                  : vnc_storePixel<4, false>(pixel, fillValue);
        break;
    }
    bool uniform = true;
    for (int32_t i = 1; i < bytes; ++i)
        uniform = uniform && pixel[i] == pixel[0];
    if (uniform) {
        memset(vFrame, pixel[0], static_cast<size_t>(fbSize));
        return;
    }
    int32_t i = 0;
    for (; i + bytes <= fbSize; i += bytes)
        memcpy(vFrame + i, pixel, static_cast<size_t>(bytes));
    memset(vFrame + i, 0x01, static_cast<size_t>(fbSize - i));
}

}  // namespace

uint32_t vnc_unusedBits(const ClientPixelFormat& f)
{
    if (f.bpp != 8 && f.bpp != 16 && f.bpp != 32)
        return 0;
    const uint32_t all = f.bpp == 32 ? 0xFFFFFFFFu : (1u << f.bpp) - 1;
    const uint32_t used = vnc_shiftLeft(vnc_channelBits(f.redMax), f.redShift) |
                          vnc_shiftLeft(vnc_channelBits(f.greenMax), f.greenShift) |
                          vnc_shiftLeft(vnc_channelBits(f.blueMax), f.blueShift);
    return all & ~used;
}

const int32_t* vnc_matchColourTable(VncEngine& e)
{
    int32_t key[7];
    vnc_formatKey(e.session.clientFormat, key);
    if (e.session.colourTable != nullptr && memcmp(key, e.session.savedFormat, sizeof(key)) == 0)
        return e.session.colourTable;
    if (e.session.colourTable == nullptr) {
        e.session.colourTable = vnc_buildColourTable(e.session.clientFormat);
        if (e.session.colourTable == nullptr)
            return nullptr;
    } else {
        vnc_fillColourTable(e.session.colourTable, e.session.clientFormat);
    }
    memcpy(e.session.savedFormat, key, sizeof(key));
    return e.session.colourTable;
}

int32_t* vnc_buildColourTable(const ClientPixelFormat& format)
{
    int32_t* table = static_cast<int32_t*>(malloc(768 * sizeof(int32_t)));
    if (table == nullptr)
        return nullptr;
    vnc_fillColourTable(table, format);
    return table;
}

namespace {

// The viewer's format against the engine's buffers, worked out once per
// check.
struct CheckSetup {
    uint32_t fill;  // the bits no channel uses, sent as 1s
    int32_t bytes;
    bool bigEndian;
    const SourcePixelFormat* sf;
    int64_t pixels;
    bool buffersOk;
    bool sourceIs16;
    bool copy;
    const int32_t* table;
};

CheckSetup vnc_checkSetup(VncEngine& e)
{
    CheckSetup s{};
    const ClientPixelFormat& cf = e.session.clientFormat;
    s.fill = vnc_unusedBits(cf);
    s.bytes = (cf.bpp == 8 || cf.bpp == 16 || cf.bpp == 32) ? cf.bpp / 8 : 0;
    s.bigEndian = cf.bigEndian != 0;
    s.sf = e.screen.srcFormat;
    const bool displayOk = e.screen.vWidth > 0 && e.screen.vHeight > 0;
    s.pixels = displayOk ? static_cast<int64_t>(e.screen.vWidth) * e.screen.vHeight : 0;
    // Buffers must exist with the sizes of the current display and format.
    s.buffersOk = displayOk && e.session.vFrame != nullptr && e.screen.prevFrame != nullptr &&
                  s.bytes != 0 && e.session.fbSize >= s.pixels * s.bytes;
    s.sourceIs16 = s.sf != nullptr && s.sf->bpp == 16;
    s.copy = s.sf != nullptr && vnc_isSourceLayout(cf, *s.sf);
    if (s.buffersOk && s.sf != nullptr && !s.sourceIs16 && !s.copy)
        s.table = vnc_matchColourTable(e);  // built at SetPixelFormat, unless that failed
    return s;
}

// Compares rows [first, end), columns [colFirst, colEnd) of the source frame.
bool vnc_compareArea(VncEngine& e, const CheckSetup& s, int32_t first, int32_t end,
                     int32_t colFirst, int32_t colEnd)
{
    const ClientPixelFormat& cf = e.session.clientFormat;
    if (!(s.buffersOk && s.sf != nullptr && e.screen.srcFrame != nullptr && e.screen.srcWidth > 0 &&
          e.screen.srcHeight > 0 && (s.sourceIs16 || s.copy || s.table != nullptr)))
        return false;
    if (first >= end || colFirst >= colEnd)
        return false;
    CheckArea a;
    a.src = e.screen.srcFrame;
    a.srcWidth = e.screen.srcWidth;
    a.srcHeight = e.screen.srcHeight;
    a.vWidth = e.screen.vWidth;
    a.vHeight = e.screen.vHeight;
    a.cols = vnc_columnMap(e.screen.srcWidth, e.screen.vWidth);
    a.prev = e.screen.prevFrame;
    a.vFrame = e.session.vFrame;
    a.bands = e.session.dirtyBands.data();
    a.bandCount = e.session.dirtyBands.size();
    a.colFirst = colFirst;
    a.colEnd = colEnd;
    const bool marksSized =
        e.session.tileColumns * static_cast<int64_t>(VNC_TILE_COLUMNS) >= e.screen.vWidth &&
        e.session.dirtyTiles.size() == a.bandCount * static_cast<size_t>(e.session.tileColumns) &&
        e.session.bandFirstRow.size() == a.bandCount && e.session.bandLastRow.size() == a.bandCount;
    a.tiles = marksSized ? e.session.dirtyTiles.data() : nullptr;
    a.tileColumns = e.session.tileColumns;
    a.firstRow = marksSized ? e.session.bandFirstRow.data() : nullptr;
    a.lastRow = marksSized ? e.session.bandLastRow.data() : nullptr;
    if (s.sourceIs16) {
        if (s.copy)
            return vnc_checkRows<uint16_t, 2, false>(a, first, end, CopyTranslate{s.fill});
        ScaledTranslate16 scaled;
        scaled.build(*s.sf, cf);
        return vnc_checkRowsFor<uint16_t>(a, first, end, cf.bpp, s.bigEndian, scaled);
    }
    if (s.copy)
        return vnc_checkRows<uint32_t, 4, false>(a, first, end, CopyTranslate{s.fill});
    return vnc_checkRowsFor<uint32_t>(a, first, end, cf.bpp, s.bigEndian,
                                      TableTranslate32{s.table, s.fill});
}

}  // namespace

int32_t vnc_checkFrame(VncEngine& e, int32_t force)
{
    if (e.screen.grabFrame != nullptr)
        e.screen.srcFrame =
            e.screen.grabFrame(e.screen.grabContext, 0, 0, e.screen.srcWidth, e.screen.srcHeight);
    e.session.lastCheckMs = vl_nowMs();
    if (e.session.fullRefresh == 1) {
        e.session.fullRefresh = 0;
        force = 1;
    }

    const CheckSetup s = vnc_checkSetup(e);
    const ClientPixelFormat& cf = e.session.clientFormat;

    if (force) {
        if (s.buffersOk) {
            uint32_t fillValue;
            if (s.copy)
                fillValue = CopyTranslate{s.fill}(s.sourceIs16 ? 0x0101u : 0x01010101u);
            else if (s.sourceIs16) {
                ScaledTranslate16 scaled;
                scaled.build(*s.sf, cf);
                fillValue = scaled(0x0101u);
            } else {
                fillValue = s.table ? TableTranslate32{s.table, s.fill}(0x01010101u) : 0x01010101u;
            }
            vnc_fillFrame(e.session.vFrame, e.session.fbSize, s.bytes, s.bigEndian, fillValue);
            memset(e.screen.prevFrame, 0x01, static_cast<size_t>(s.pixels) * 4);
        }
        e.session.scanBand = -1;
    }

    // Rows of this check: the whole frame, or the next band of the scan.
    int32_t first;
    int32_t end;
    vnc_scanRows(&e.session.scanBand, e.screen.vHeight, &first, &end);

    const bool changed = vnc_compareArea(e, s, first, end, 0, e.screen.vWidth);

    if (force)
        e.session.changeCount = 255;
    else if (changed)
        e.session.changeCount += 1;
    return force;
}

int32_t vnc_checkArea(VncEngine& e, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > e.screen.vWidth ? e.screen.vWidth : x1;
    y1 = y1 > e.screen.vHeight ? e.screen.vHeight : y1;
    const bool changed = vnc_compareArea(e, vnc_checkSetup(e), y0, y1, x0, x1);
    if (changed)
        e.session.changeCount += 1;
    return changed ? 1 : 0;
}
