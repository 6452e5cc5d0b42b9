// Frame check: grabs the source frame, samples it at the virtual display's
// size (nearest neighbour) and compares every sample with the one seen at
// the same virtual pixel by the previous check, once for the screen however
// many viewers watch.  The 16-column tiles that changed are then translated
// into each viewer's pixel format and marked in its 50-row bands.
//
// This runs on the GUI thread, so the unchanged case is kept to one load,
// one compare per pixel: source columns come from a precomputed map, and
// translation happens only for tiles that changed.
#include <algorithm>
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

// The screen's compare: the source, the compared frame, and the marks of
// what this check found changed.
struct CheckArea {
    const uint8_t* src;
    int32_t srcWidth, srcHeight;
    int32_t vWidth, vHeight;
    const int32_t* cols;
    uint8_t* prev;
    uint8_t* bands;
    size_t bandCount;
    int32_t colFirst, colEnd;  // the columns compared
    uint8_t* tiles;            // bandCount x tileColumns marks
    int32_t tileColumns;
    int32_t* firstRow;  // per band
    int32_t* lastRow;
};

// Compares rows [first, end) and keeps the changed samples in prev.
// Returns whether any sample changed.
template <typename Sample>
bool vnc_compareRows(const CheckArea& a, int32_t first, int32_t end)
{
    constexpr size_t srcBytes = sizeof(Sample);
    bool anyChange = false;
    const size_t vWidth = static_cast<size_t>(a.vWidth);
    for (int32_t y = first; y < end; ++y) {
        const int64_t sy = static_cast<int64_t>(y) * a.srcHeight / a.vHeight;
        const uint8_t* srow = a.src + static_cast<size_t>(sy) * a.srcWidth * srcBytes;
        Sample* prow = reinterpret_cast<Sample*>(a.prev) + static_cast<size_t>(y) * vWidth;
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

// Translates the samples of prev in rows [y0, y1), columns [x0, x1) into
// vFrame.
template <typename Sample, int Bytes, bool BigEndian, typename Translate>
void vnc_translateRows(const uint8_t* prev, uint8_t* vFrame, int32_t vWidth, int32_t y0, int32_t y1,
                       int32_t x0, int32_t x1, const Translate& translate)
{
    const size_t width = static_cast<size_t>(vWidth);
    for (int32_t y = y0; y < y1; ++y) {
        const Sample* prow = reinterpret_cast<const Sample*>(prev) + static_cast<size_t>(y) * width;
        uint8_t* vrow = vFrame + static_cast<size_t>(y) * width * Bytes;
        for (int32_t x = x0; x < x1; ++x)
            vnc_storePixel<Bytes, BigEndian>(vrow + static_cast<size_t>(x) * Bytes,
                                             translate(prow[x]));
    }
}

// Picks the instance for the client's pixel size and byte order.
template <typename Sample, typename Translate>
void vnc_translateRowsFor(const uint8_t* prev, uint8_t* vFrame, int32_t vWidth, int32_t y0,
                          int32_t y1, int32_t x0, int32_t x1, int32_t bpp, bool bigEndian,
                          const Translate& translate)
{
    switch (bpp) {
    case 8:
        vnc_translateRows<Sample, 1, false>(prev, vFrame, vWidth, y0, y1, x0, x1, translate);
        return;
    case 16:
        bigEndian
            ? vnc_translateRows<Sample, 2, true>(prev, vFrame, vWidth, y0, y1, x0, x1, translate)
            : vnc_translateRows<Sample, 2, false>(prev, vFrame, vWidth, y0, y1, x0, x1, translate);
        return;
    default:
        bigEndian
            ? vnc_translateRows<Sample, 4, true>(prev, vFrame, vWidth, y0, y1, x0, x1, translate)
            : vnc_translateRows<Sample, 4, false>(prev, vFrame, vWidth, y0, y1, x0, x1, translate);
        return;
    }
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

const int32_t* vnc_matchColourTable(VncSession& s)
{
    int32_t key[7];
    vnc_formatKey(s.clientFormat, key);
    if (s.colourTable != nullptr && memcmp(key, s.savedFormat, sizeof(key)) == 0)
        return s.colourTable;
    if (s.colourTable == nullptr) {
        s.colourTable = vnc_buildColourTable(s.clientFormat);
        if (s.colourTable == nullptr)
            return nullptr;
    } else {
        vnc_fillColourTable(s.colourTable, s.clientFormat);
    }
    memcpy(s.savedFormat, key, sizeof(key));
    return s.colourTable;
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

// A session's format against its buffers and its translation tables,
// worked out once per check for all the areas it translates.
struct TranslateSetup {
    uint32_t fill;  // the bits no channel uses, sent as 1s
    int32_t bytes;
    bool bigEndian;
    const SourcePixelFormat* sf;
    bool ok;  // vFrame holds the display in this format, and it can be made
    bool sourceIs16;
    bool copy;
    const int32_t* table;
    ScaledTranslate16 scaled;  // a 16-bit source's tables for this format
};

TranslateSetup vnc_translateSetup(const VncEngine& e, VncSession& s)
{
    TranslateSetup t{};
    const ClientPixelFormat& cf = s.clientFormat;
    t.fill = vnc_unusedBits(cf);
    t.bytes = (cf.bpp == 8 || cf.bpp == 16 || cf.bpp == 32) ? cf.bpp / 8 : 0;
    t.bigEndian = cf.bigEndian != 0;
    t.sf = e.screen.srcFormat;
    const bool displayOk = e.screen.vWidth > 0 && e.screen.vHeight > 0;
    const int64_t pixels = displayOk ? static_cast<int64_t>(e.screen.vWidth) * e.screen.vHeight : 0;
    t.sourceIs16 = t.sf != nullptr && t.sf->bpp == 16;
    t.copy = t.sf != nullptr && vnc_isSourceLayout(cf, *t.sf);
    t.ok = displayOk && vnc_live(s) && s.vFrame != nullptr && e.screen.prevFrame != nullptr &&
           t.sf != nullptr && t.bytes != 0 && s.fbSize >= pixels * t.bytes;
    if (t.ok && !t.sourceIs16 && !t.copy) {
        t.table = vnc_matchColourTable(s);  // built at SetPixelFormat, unless that failed
        t.ok = t.table != nullptr;
    }
    if (t.ok && t.sourceIs16 && !t.copy)
        t.scaled.build(*t.sf, cf);
    return t;
}

// Translates rows [y0, y1), columns [x0, x1) of the compared frame into s's
// vFrame.
void vnc_translateArea(const VncEngine& e, VncSession& s, const TranslateSetup& t, int32_t y0,
                       int32_t y1, int32_t x0, int32_t x1)
{
    if (!t.ok || y0 >= y1 || x0 >= x1)
        return;
    const ClientPixelFormat& cf = s.clientFormat;
    const uint8_t* prev = e.screen.prevFrame;
    const int32_t w = e.screen.vWidth;
    if (t.sourceIs16) {
        if (t.copy) {
            vnc_translateRows<uint16_t, 2, false>(prev, s.vFrame, w, y0, y1, x0, x1,
                                                  CopyTranslate{t.fill});
            return;
        }
        vnc_translateRowsFor<uint16_t>(prev, s.vFrame, w, y0, y1, x0, x1, cf.bpp, t.bigEndian,
                                       t.scaled);
        return;
    }
    if (t.copy) {
        vnc_translateRows<uint32_t, 4, false>(prev, s.vFrame, w, y0, y1, x0, x1,
                                              CopyTranslate{t.fill});
        return;
    }
    vnc_translateRowsFor<uint32_t>(prev, s.vFrame, w, y0, y1, x0, x1, cf.bpp, t.bigEndian,
                                   TableTranslate32{t.table, t.fill});
}

// Whether s's marks have the screen's layout.
bool vnc_marksSized(const VncEngine& e, const VncSession& s)
{
    const size_t bands = e.screen.checkBands.size();
    return s.tileColumns == e.screen.tileColumns && s.dirtyBands.size() == bands &&
           s.dirtyTiles.size() == e.screen.checkTiles.size() && s.bandFirstRow.size() == bands &&
           s.bandLastRow.size() == bands;
}

// Hands what the check found changed to every session: the changed tiles
// of each marked band are translated into the session's vFrame and marked
// for it.  Clears the check's marks.
void vnc_shareChanges(VncEngine& e)
{
    VncScreen& sc = e.screen;
    const int32_t bandCount = static_cast<int32_t>(sc.checkBands.size());
    const int32_t columns = sc.tileColumns;
    for (VncSession* sp : e.sessions) {
        VncSession& s = *sp;
        const TranslateSetup t = vnc_translateSetup(e, s);
        if (!t.ok || !vnc_marksSized(e, s))
            continue;
        bool any = false;
        for (int32_t b = 0; b < bandCount; ++b) {
            if (sc.checkBands[b] == 0)
                continue;
            any = true;
            const int32_t y0 = sc.checkFirstRow[b] >= 0 ? sc.checkFirstRow[b] : VNC_BAND_ROWS * b;
            const int32_t y1 = sc.checkLastRow[b] >= 0
                                   ? sc.checkLastRow[b] + 1
                                   : std::min(VNC_BAND_ROWS * (b + 1), sc.vHeight);
            const uint8_t* tiles = sc.checkTiles.data() + static_cast<size_t>(b) * columns;
            uint8_t* own = s.dirtyTiles.data() + static_cast<size_t>(b) * columns;
            for (int32_t first = 0; first < columns;) {
                if (tiles[first] == 0) {
                    ++first;
                    continue;
                }
                int32_t end = first + 1;
                while (end < columns && tiles[end] != 0)
                    ++end;
                vnc_translateArea(e, s, t, y0, y1, first * VNC_TILE_COLUMNS,
                                  std::min(end * VNC_TILE_COLUMNS, sc.vWidth));
                for (int32_t i = first; i < end; ++i)
                    own[i] = 1;
                first = end;
            }
            s.dirtyBands[b] = 1;
            if (s.bandFirstRow[b] < 0 || s.bandFirstRow[b] > y0)
                s.bandFirstRow[b] = y0;
            if (s.bandLastRow[b] < y1 - 1)
                s.bandLastRow[b] = y1 - 1;
        }
        if (any)
            s.changeCount += 1;
    }
    std::fill(sc.checkBands.begin(), sc.checkBands.end(), 0);
    std::fill(sc.checkTiles.begin(), sc.checkTiles.end(), 0);
    std::fill(sc.checkFirstRow.begin(), sc.checkFirstRow.end(), -1);
    std::fill(sc.checkLastRow.begin(), sc.checkLastRow.end(), -1);
}

// Compares rows [first, end), columns [colFirst, colEnd) of the source frame
// with the compared frame and hands what changed to every session.
bool vnc_compareScreen(VncEngine& e, int32_t first, int32_t end, int32_t colFirst, int32_t colEnd)
{
    VncScreen& sc = e.screen;
    const SourcePixelFormat* sf = sc.srcFormat;
    if (sf == nullptr || sc.prevFrame == nullptr || sc.srcFrame == nullptr || sc.srcWidth <= 0 ||
        sc.srcHeight <= 0 || sc.vWidth <= 0 || sc.vHeight <= 0)
        return false;
    if (first >= end || colFirst >= colEnd)
        return false;
    const size_t bandCount = sc.checkBands.size();
    const bool marksSized =
        sc.tileColumns * static_cast<int64_t>(VNC_TILE_COLUMNS) >= sc.vWidth &&
        sc.checkTiles.size() == bandCount * static_cast<size_t>(sc.tileColumns) &&
        sc.checkFirstRow.size() == bandCount && sc.checkLastRow.size() == bandCount;
    if (!marksSized)
        return false;
    CheckArea a;
    a.src = sc.srcFrame;
    a.srcWidth = sc.srcWidth;
    a.srcHeight = sc.srcHeight;
    a.vWidth = sc.vWidth;
    a.vHeight = sc.vHeight;
    a.cols = vnc_columnMap(sc.srcWidth, sc.vWidth);
    a.prev = sc.prevFrame;
    a.bands = sc.checkBands.data();
    a.bandCount = bandCount;
    a.colFirst = colFirst;
    a.colEnd = colEnd;
    a.tiles = sc.checkTiles.data();
    a.tileColumns = sc.tileColumns;
    a.firstRow = sc.checkFirstRow.data();
    a.lastRow = sc.checkLastRow.data();
    const bool changed = sf->bpp == 16 ? vnc_compareRows<uint16_t>(a, first, end)
                                       : vnc_compareRows<uint32_t>(a, first, end);
    if (changed)
        vnc_shareChanges(e);
    return changed;
}

// All of the compared frame goes into s's vFrame and is marked for s.
void vnc_markWhole(VncEngine& e, VncSession& s)
{
    const TranslateSetup t = vnc_translateSetup(e, s);
    if (!t.ok || !vnc_marksSized(e, s))
        return;
    vnc_translateArea(e, s, t, 0, e.screen.vHeight, 0, e.screen.vWidth);
    std::fill(s.dirtyTiles.begin(), s.dirtyTiles.end(), 1);
    for (size_t b = 0; b < s.dirtyBands.size(); ++b) {
        const int32_t top = VNC_BAND_ROWS * static_cast<int32_t>(b);
        if (top >= e.screen.vHeight)
            break;
        s.dirtyBands[b] = 1;
        s.bandFirstRow[b] = top;
        s.bandLastRow[b] = std::min(top + VNC_BAND_ROWS, e.screen.vHeight) - 1;
    }
}

}  // namespace

int32_t vnc_checkFrame(VncEngine& e, VncSession& s, int32_t force)
{
    VncScreen& sc = e.screen;
    s.lastCheckMs = vl_nowMs();
    if (s.fullRefresh == 1) {
        s.fullRefresh = 0;
        force = 1;
    }
    if (force)
        s.scanBand = -1;

    // Rows of this check: the whole frame, or the next band of the scan.
    int32_t first;
    int32_t end;
    vnc_scanRows(&s.scanBand, sc.vHeight, &first, &end);
    // Viewers paced by the same tick share one read and compare of the
    // whole frame: what it found is marked for each of them already.
    const bool whole = first == 0 && end == sc.vHeight;
    if (!(whole && sc.inTick && sc.tickComparedWhole)) {
        if (sc.grabFrame != nullptr)
            sc.srcFrame = sc.grabFrame(sc.grabContext, 0, 0, sc.srcWidth, sc.srcHeight);
        vnc_compareScreen(e, first, end, 0, sc.vWidth);
        sc.tickComparedWhole = sc.tickComparedWhole || (whole && sc.inTick);
    }

    if (force) {
        vnc_markWhole(e, s);
        s.changeCount = 255;
    }
    return force;
}

int32_t vnc_checkArea(VncEngine& e, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > e.screen.vWidth ? e.screen.vWidth : x1;
    y1 = y1 > e.screen.vHeight ? e.screen.vHeight : y1;
    return vnc_compareScreen(e, y0, y1, x0, x1) ? 1 : 0;
}
