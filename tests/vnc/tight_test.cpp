// Tight encoder: round trips through libvncclient's own Tight decoder (fed
// over a socketpair, no network) for every sub-encoding and several pixel
// formats, the choice of sub-encoding by content, size limits, the four
// streams and their resets, JPEG quality levels, and random rectangles in
// random formats.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vnc/vnc_tight.h"

namespace {

// ---------------------------------------------------------------------------
// Pixel formats and pictures in them

struct FormatCase {
    const char* name;
    int32_t bpp, depth, bigEndian, trueColour, rMax, gMax, bMax, rShift, gShift, bShift;
};

const FormatCase formatCases[] = {
    {"rgb888", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0},
    {"bgr888", 32, 24, 0, 1, 255, 255, 255, 0, 8, 16},
    {"rgb888_be", 32, 24, 1, 1, 255, 255, 255, 16, 8, 0},
    {"rgb888_depth32", 32, 32, 0, 1, 255, 255, 255, 16, 8, 0},
    {"rgb565", 16, 16, 0, 1, 31, 63, 31, 11, 5, 0},
    {"rgb565_be", 16, 16, 1, 1, 31, 63, 31, 11, 5, 0},
    {"bgr233", 8, 8, 0, 1, 7, 7, 3, 0, 3, 6},
    {"colour_map", 8, 8, 0, 0, 7, 7, 3, 5, 2, 0},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

ClientPixelFormat toFormat(const FormatCase& c)
{
    ClientPixelFormat f{};
    f.bpp = c.bpp;
    f.depth = c.depth;
    f.bigEndian = c.bigEndian;
    f.trueColour = c.trueColour;
    f.redMax = c.rMax;
    f.greenMax = c.gMax;
    f.blueMax = c.bMax;
    f.redShift = c.rShift;
    f.greenShift = c.gShift;
    f.blueShift = c.bShift;
    return f;
}

uint32_t loadValue(const uint8_t* p, int32_t bytes, bool bigEndian)
{
    uint32_t v = 0;
    for (int32_t i = 0; i < bytes; ++i)
        v |= uint32_t{p[i]} << (8 * (bigEndian ? bytes - 1 - i : i));
    return v;
}

void storeValue(uint8_t* p, int32_t bytes, bool bigEndian, uint32_t v)
{
    for (int32_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (bigEndian ? bytes - 1 - i : i)));
}

// A picture in the viewer's format, as the engine keeps it: the viewer's
// byte order, the bits no channel uses set (the engine does so).
struct Picture {
    ClientPixelFormat f;
    int32_t width, height, bytes, stride;
    std::vector<uint8_t> data;

    Picture(const ClientPixelFormat& format, int32_t w, int32_t h)
        : f(format),
          width(w),
          height(h),
          bytes(format.bpp / 8),
          stride(w * (format.bpp / 8)),
          data(static_cast<size_t>(stride) * h, 0)
    {}
    uint32_t colourBits() const
    {
        return (uint32_t(f.redMax) << f.redShift) | (uint32_t(f.greenMax) << f.greenShift) |
               (uint32_t(f.blueMax) << f.blueShift);
    }
    uint32_t valueOf(int32_t r, int32_t g, int32_t b) const
    {
        const uint32_t all = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
        return ((uint32_t(r) * f.redMax / 255) << f.redShift) |
               ((uint32_t(g) * f.greenMax / 255) << f.greenShift) |
               ((uint32_t(b) * f.blueMax / 255) << f.blueShift) | (all & ~colourBits());
    }
    uint8_t* at(int32_t x, int32_t y) { return data.data() + y * stride + x * bytes; }
    void set(int32_t x, int32_t y, uint32_t value)
    {
        storeValue(at(x, y), bytes, f.bigEndian, value);
    }
    void setRgb(int32_t x, int32_t y, int32_t r, int32_t g, int32_t b)
    {
        set(x, y, valueOf(r, g, b));
    }
};

// ---------------------------------------------------------------------------
// Content of areas, by kind

void fillArea(Picture& p, const VncRect& a, uint32_t value)
{
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x)
            p.set(x, y, value);
}

// Text-like: a background and `colours - 1` ink colours in glyph-like strokes.
void textArea(Picture& p, const VncRect& a, int32_t colours, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> ink;
    for (int32_t i = 0; i < colours; ++i)
        ink.push_back(p.valueOf(static_cast<int32_t>(i * 255 / std::max(1, colours - 1)),
                                static_cast<int32_t>((i * 97) % 256), 255 - i * 3 % 256));
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x) {
            const bool stroke = ((x * 7 + (y / 3) * 13) % 11) < 4 && (y % 12) > 2;
            p.set(x, y, stroke ? ink[1 + rng() % (colours - 1)] : ink[0]);
        }
}

// Photo-like noise: every pixel its own colour.
void noiseArea(Picture& p, const VncRect& a, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x)
            p.setRgb(x, y, rng() % 256, rng() % 256, rng() % 256);
}

// Smooth: slow ramps, many colours, small steps.
void smoothArea(Picture& p, const VncRect& a)
{
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x)
            p.setRgb(x, y, (x * 3 + y) % 256, (x + y * 5) % 256, (x * 2 + y * 2 + 40) % 256);
}

// Video-like: 8 x 8 blocks of random tint over ramps (the latency bench's
// video scene has this shape), smooth enough for JPEG to do well.
void videoArea(Picture& p, const VncRect& a, uint32_t frame)
{
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x) {
            uint32_t h = (uint32_t(x / 8) * 73856093u) ^ (uint32_t(y / 8) * 19349663u) ^
                         (frame * 83492791u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            p.setRgb(x, y, static_cast<int32_t>((h & 0x3F) + ((x + frame * 4) & 0x7F)),
                     static_cast<int32_t>((h >> 8 & 0x3F) + ((y + frame * 2) & 0x7F)),
                     static_cast<int32_t>((h >> 16 & 0x7F) + 0x40));
        }
}

// ---------------------------------------------------------------------------
// What the encoder wrote, rectangle by rectangle

enum Kind { FILL, JPEG, COPY, MONO, PALETTE, GRADIENT };
const char* const kindNames[] = {"fill", "jpeg", "copy", "mono", "palette", "gradient"};

struct TightRect {
    VncRect r;
    Kind kind;
    int32_t stream;  // basic only
    int32_t resetBits;
    int32_t dataBytes;  // basic: before compression
    bool compressed;
};

uint32_t readCompactLength(const std::vector<uint8_t>& b, size_t* pos)
{
    uint32_t length = 0;
    for (int32_t i = 0; i < 3 && *pos < b.size(); ++i) {
        const uint8_t byte = b[(*pos)++];
        length |= uint32_t(byte & (i == 2 ? 0xFF : 0x7F)) << (7 * i);
        if (i == 2 || !(byte & 0x80))
            break;
    }
    return length;
}

// Walks the rectangles; false (with a failure) when they do not parse.
bool parseTight(const std::vector<uint8_t>& b, const ClientPixelFormat& f,
                std::vector<TightRect>* rects)
{
    const int32_t tpixel = vnc_tightCompactPixels(f) ? 3 : f.bpp / 8;
    size_t pos = 0;
    while (pos < b.size()) {
        if (b.size() - pos < 13) {
            ADD_FAILURE() << "short rectangle header at " << pos;
            return false;
        }
        TightRect t{};
        t.r = VncRect{b[pos] << 8 | b[pos + 1], b[pos + 2] << 8 | b[pos + 3],
                      b[pos + 4] << 8 | b[pos + 5], b[pos + 6] << 8 | b[pos + 7]};
        EXPECT_EQ(loadValue(&b[pos + 8], 4, true), 7u);
        pos += 12;
        const uint8_t control = b[pos++];
        t.resetBits = control & 0x0F;
        const int32_t op = control >> 4;
        if (op == 8) {
            t.kind = FILL;
            pos += static_cast<size_t>(tpixel);
        } else if (op == 9) {
            t.kind = JPEG;
            const uint32_t length = readCompactLength(b, &pos);
            EXPECT_GT(length, 2u);
            EXPECT_TRUE(pos + 2 <= b.size() && b[pos] == 0xFF && b[pos + 1] == 0xD8)
                << "no JPEG start";
            pos += length;
        } else if (op < 8) {
            t.stream = op & 3;
            const int32_t filter = (op & 4) ? b[pos++] : 0;
            int32_t bits = tpixel * 8;
            if (filter == 1) {
                const int32_t n = b[pos++] + 1;
                pos += static_cast<size_t>(n * tpixel);
                t.kind = n == 2 ? MONO : PALETTE;
                bits = n == 2 ? 1 : 8;
            } else if (filter == 2) {
                t.kind = GRADIENT;
            } else if (filter == 0) {
                t.kind = COPY;
            } else {
                ADD_FAILURE() << "filter " << filter;
                return false;
            }
            t.dataBytes = t.r.height * ((t.r.width * bits + 7) / 8);
            t.compressed = t.dataBytes >= 12;
            pos += t.compressed ? readCompactLength(b, &pos) : static_cast<uint32_t>(t.dataBytes);
        } else {
            ADD_FAILURE() << "control byte " << int(control);
            return false;
        }
        rects->push_back(t);
    }
    EXPECT_EQ(pos, b.size());
    return pos == b.size();
}

std::vector<Kind> kindsOf(const std::vector<TightRect>& rects)
{
    std::vector<Kind> kinds;
    for (const TightRect& t : rects)
        if (std::find(kinds.begin(), kinds.end(), t.kind) == kinds.end())
            kinds.push_back(t.kind);
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

std::string kindText(const std::vector<Kind>& kinds)
{
    std::string s;
    for (Kind k : kinds)
        s += std::string(s.empty() ? "" : " ") + kindNames[k];
    return s;
}

// ---------------------------------------------------------------------------
// libvncclient's decoder, fed FramebufferUpdates over a socketpair

void quietClientLog(const char*, ...) {}

class TightViewer {
public:
    TightViewer(const ClientPixelFormat& f, int32_t width, int32_t height)
    {
        client_ = rfbGetClient(8, 3, 4);
        rfbPixelFormat& pf = client_->format;
        pf.bitsPerPixel = static_cast<uint8_t>(f.bpp);
        pf.depth = static_cast<uint8_t>(f.depth);
        pf.bigEndian = static_cast<uint8_t>(f.bigEndian);
        pf.trueColour = static_cast<uint8_t>(f.trueColour);
        pf.redMax = static_cast<uint16_t>(f.redMax);
        pf.greenMax = static_cast<uint16_t>(f.greenMax);
        pf.blueMax = static_cast<uint16_t>(f.blueMax);
        pf.redShift = static_cast<uint8_t>(f.redShift);
        pf.greenShift = static_cast<uint8_t>(f.greenShift);
        pf.blueShift = static_cast<uint8_t>(f.blueShift);
        client_->width = width;
        client_->height = height;
        client_->frameBuffer =
            static_cast<uint8_t*>(calloc(static_cast<size_t>(width) * height, f.bpp / 8));
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            client_->sock = fds[0];
            serverFd_ = fds[1];
        }
    }
    ~TightViewer()
    {
        if (serverFd_ >= 0)
            close(serverFd_);
        free(client_->frameBuffer);
        client_->frameBuffer = nullptr;
        // The decoder's JPEG handle outlives rfbClientCleanup.
        if (client_->tjhnd != nullptr)
            tjDestroy(client_->tjhnd);
        client_->tjhnd = nullptr;
        rfbClientCleanup(client_);  // closes the viewer's end
    }
    // Sends one FramebufferUpdate of `count` rectangles and lets the decoder
    // handle it.  Returns what HandleRFBServerMessage returned.
    bool decode(const std::vector<uint8_t>& rects, int32_t count)
    {
        std::vector<uint8_t> message(4 + rects.size(), 0);
        message[2] = static_cast<uint8_t>(count >> 8);
        message[3] = static_cast<uint8_t>(count);
        std::copy(rects.begin(), rects.end(), message.begin() + 4);
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < message.size()) {
                const ssize_t n =
                    send(serverFd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += static_cast<size_t>(n);
            }
        });
        const bool ok = HandleRFBServerMessage(client_) != 0;
        if (!ok)
            shutdown(client_->sock, SHUT_RDWR);  // a writer still sending stops
        writer.join();
        return ok;
    }
    const uint8_t* frame() const { return client_->frameBuffer; }

private:
    rfbClient* client_ = nullptr;
    int serverFd_ = -1;
};

// Whether libvncclient leaves pixels in the machine's byte order rather than
// the format's: it does so for pixels it builds from TPIXELs, and for JPEG
// in 16-bit formats (its 32-bit JPEG output follows the format); pixels that
// come as they are it copies as they come.  Only big-endian formats show it.
bool decodedInHostOrder(const ClientPixelFormat& f, bool jpeg)
{
    return jpeg ? f.bpp == 16 : vnc_tightCompactPixels(f);
}

// Compares the decoded frame with the picture over an area, reading the
// decoded pixels in the machine's byte order when hostOrder is set.
// tolerance is in 0..255 per channel; the first few differences are
// reported.
int64_t compareArea(const Picture& p, const uint8_t* decoded, const VncRect& a, int32_t tolerance,
                    bool hostOrder, double* meanError = nullptr)
{
    const ClientPixelFormat& f = p.f;
    const bool littleHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const bool decodedBigEndian = hostOrder ? !littleHost : f.bigEndian != 0;
    int64_t wrong = 0;
    int64_t errorSum = 0;
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x) {
            const size_t at = static_cast<size_t>(y) * p.stride + static_cast<size_t>(x) * p.bytes;
            const uint32_t want = loadValue(&p.data[at], p.bytes, f.bigEndian);
            const uint32_t got = loadValue(decoded + at, p.bytes, decodedBigEndian);
            int32_t worst = 0;
            if (!f.trueColour) {
                worst = want == got ? 0 : 255;
            } else {
                const int32_t shifts[3] = {f.redShift, f.greenShift, f.blueShift};
                const int32_t maxima[3] = {f.redMax, f.greenMax, f.blueMax};
                for (int k = 0; k < 3; ++k) {
                    const int32_t w8 = int32_t((want >> shifts[k]) & maxima[k]) * 255 / maxima[k];
                    const int32_t g8 = int32_t((got >> shifts[k]) & maxima[k]) * 255 / maxima[k];
                    worst = std::max(worst, std::abs(w8 - g8));
                    errorSum += std::abs(w8 - g8);
                }
            }
            if (worst > tolerance && ++wrong <= 3)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") want 0x" << std::hex << want
                              << " got 0x" << got << std::dec << " off by " << worst;
        }
    if (meanError != nullptr)
        *meanError = double(errorSum) / (3.0 * a.width * a.height);
    return wrong;
}

bool inside(const VncRect& a, int32_t x, int32_t y)
{
    return x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height;
}

// Checks the decoded frame over an encoded area: exact where lossless, within
// `jpegTolerance` in the JPEG areas (each compared as a whole).
void expectDecoded(const Picture& p, const uint8_t* decoded, const VncRect& area,
                   const std::vector<VncRect>& jpegAreas, int32_t jpegTolerance)
{
    const bool compact = decodedInHostOrder(p.f, false);
    for (const VncRect& j : jpegAreas)
        EXPECT_EQ(compareArea(p, decoded, j, jpegTolerance, decodedInHostOrder(p.f, true)), 0)
            << "JPEG area at " << j.x << "," << j.y;
    // Lossless parts: every row's runs outside the JPEG areas.
    for (int32_t y = area.y; y < area.y + area.height; ++y) {
        int32_t x = area.x;
        while (x < area.x + area.width) {
            bool lossy = false;
            for (const VncRect& j : jpegAreas)
                if (inside(j, x, y)) {
                    lossy = true;
                    x = j.x + j.width;
                    break;
                }
            if (lossy)
                continue;
            int32_t end = x + 1;
            while (end < area.x + area.width &&
                   std::none_of(jpegAreas.begin(), jpegAreas.end(),
                                [&](const VncRect& j) { return inside(j, end, y); }))
                ++end;
            if (compareArea(p, decoded, VncRect{x, y, end - x, 1}, 0, compact) != 0) {
                ADD_FAILURE() << "row " << y << " differs";
                return;
            }
            x = end;
        }
    }
}

// One encoder state and one decoder over a picture.
struct Session {
    Picture pic;
    VncTightState* state;
    TightViewer viewer;

    Session(const ClientPixelFormat& f, int32_t w, int32_t h)
        : pic(f, w, h),
          state(vnc_tightStart()),
          viewer(f, w, h)
    {}
    ~Session() { vnc_tightEnd(state); }

    // Encodes an area, checks that the bytes parse into whole rectangles
    // covering it exactly, decodes them, and returns the rectangles.
    std::vector<TightRect> roundTrip(const VncRect& area, bool allowJpeg,
                                     int32_t jpegTolerance = 255,
                                     std::vector<VncRect>* jpegOut = nullptr,
                                     size_t* bytesOut = nullptr)
    {
        std::vector<uint8_t> out;
        std::vector<VncRect> jpegAreas;
        const int32_t count = vnc_tightEncodeRect(state, pic.f, pic.data.data(), pic.stride, area,
                                                  allowJpeg, &out, &jpegAreas);
        EXPECT_GT(count, 0);
        std::vector<TightRect> rects;
        if (!parseTight(out, pic.f, &rects))
            return rects;
        EXPECT_EQ(static_cast<int32_t>(rects.size()), count);
        expectTiles(rects, area);
        size_t jpegRects = 0;
        for (const TightRect& t : rects)
            jpegRects += t.kind == JPEG;
        EXPECT_EQ(jpegRects, jpegAreas.size());
        EXPECT_TRUE(viewer.decode(out, count)) << "the decoder refused the update";
        expectDecoded(pic, viewer.frame(), area, jpegAreas, jpegTolerance);
        if (jpegOut != nullptr)
            *jpegOut = jpegAreas;
        if (bytesOut != nullptr)
            *bytesOut = out.size();
        return rects;
    }

    // Every pixel of the area in exactly one rectangle, none outside; sizes
    // within what decoders take.
    static void expectTiles(const std::vector<TightRect>& rects, const VncRect& area)
    {
        std::vector<uint8_t> hits(static_cast<size_t>(area.width) * area.height, 0);
        for (const TightRect& t : rects) {
            EXPECT_LE(t.r.width, 2048);
            if (t.kind == JPEG) {
                EXPECT_LE(t.r.width * t.r.height, 65536);
            }
            EXPECT_LE(t.dataBytes, 65536);
            for (int32_t y = t.r.y; y < t.r.y + t.r.height; ++y)
                for (int32_t x = t.r.x; x < t.r.x + t.r.width; ++x) {
                    if (!inside(area, x, y)) {
                        ADD_FAILURE() << "rectangle outside the area at " << x << "," << y;
                        return;
                    }
                    hits[static_cast<size_t>(y - area.y) * area.width + (x - area.x)] += 1;
                }
        }
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](uint8_t h) { return h == 1; }))
            << "the rectangles do not cover the area exactly once";
    }
};

class TightFormats : public testing::TestWithParam<FormatCase> {
protected:
    static void SetUpTestSuite() { rfbClientLog = quietClientLog; }
};

std::string formatName(const testing::TestParamInfo<FormatCase>& paramInfo)
{
    return paramInfo.param.name;
}

// ---------------------------------------------------------------------------

// A picture with an area of every kind, sent lossless and then with JPEG;
// every sub-encoding the format allows shows up, and the decoder rebuilds the
// picture (exact, or within a bound in the JPEG parts).
TEST_P(TightFormats, EverySubEncodingRoundTrips)
{
    const ClientPixelFormat f = toFormat(GetParam());
    Session s(f, 384, 96);
    fillArea(s.pic, {0, 0, 384, 96}, s.pic.valueOf(200, 30, 90));
    textArea(s.pic, {128, 0, 64, 32}, 2, 1);
    textArea(s.pic, {192, 0, 64, 32}, 12, 2);
    noiseArea(s.pic, {256, 0, 128, 32}, 3);
    smoothArea(s.pic, {0, 32, 384, 32});
    videoArea(s.pic, {0, 64, 384, 32}, 7);
    const VncRect all{0, 0, 384, 96};

    std::vector<TightRect> lossless = s.roundTrip(all, false);
    std::vector<Kind> want = {FILL, COPY, MONO};
    if (f.bpp > 8)  // one-byte pixels go as they are rather than as indices
        want.push_back(PALETTE);
    if (vnc_tightCompactPixels(f))
        want.push_back(GRADIENT);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kindText(kindsOf(lossless)), kindText(want));

    vnc_tightSetLevels(s.state, 6, 5);
    fillArea(s.pic, {0, 0, 128, 32}, s.pic.valueOf(10, 220, 90));
    // Noise and wrapping ramps are JPEG's worst case: any error passes
    // there; the video band must come out close.
    std::vector<TightRect> lossy = s.roundTrip(all, true);
    const std::vector<Kind> kinds = kindsOf(lossy);
    const bool jpegUsed = std::find(kinds.begin(), kinds.end(), JPEG) != kinds.end();
    EXPECT_EQ(jpegUsed, vnc_tightJpegFormat(f));
    if (jpegUsed) {
        double meanError = 0;
        compareArea(s.pic, s.viewer.frame(), {0, 64, 384, 32}, 255, decodedInHostOrder(f, true),
                    &meanError);
        EXPECT_LE(meanError, 8.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Tight, TightFormats, testing::ValuesIn(formatCases), formatName);

// ---------------------------------------------------------------------------

struct ChoiceCase {
    const char* name;
    int32_t width, height;
    int32_t bpp;      // 32 = rgb888, 16 = rgb565, 8 = bgr233
    int32_t quality;  // -1 = none sent
    void (*paint)(Picture& p, const VncRect& a);
    std::vector<Kind> kinds;  // every rectangle is of one of these, each used
};

// clang-format off
const ChoiceCase choiceCases[] = {
    {"solid", 100, 50, 32, 5, [](Picture& p, const VncRect& a) { fillArea(p, a, p.valueOf(1, 2, 3)); }, {FILL}},
    {"solid_wider_than_2048", 3000, 4, 32, -1,
     [](Picture& p, const VncRect& a) { fillArea(p, a, p.valueOf(9, 9, 9)); }, {FILL}},
    {"two_colours", 64, 32, 32, 5, [](Picture& p, const VncRect& a) { textArea(p, a, 2, 4); }, {MONO}},
    {"twelve_colours", 128, 32, 32, 5, [](Picture& p, const VncRect& a) { textArea(p, a, 12, 5); }, {PALETTE}},
    {"hundred_colours_lossless", 64, 32, 32, -1,
     [](Picture& p, const VncRect& a) { textArea(p, a, 100, 6); }, {PALETTE}},
    {"hundred_colours_with_quality", 64, 32, 32, 5,
     [](Picture& p, const VncRect& a) { textArea(p, a, 100, 6); }, {JPEG}},
    {"noise_lossless", 128, 32, 32, -1, [](Picture& p, const VncRect& a) { noiseArea(p, a, 7); }, {COPY}},
    {"noise_with_quality", 128, 32, 32, 5, [](Picture& p, const VncRect& a) { noiseArea(p, a, 7); }, {JPEG}},
    {"noise_too_small_for_jpeg", 24, 24, 32, 5, [](Picture& p, const VncRect& a) { noiseArea(p, a, 8); }, {COPY}},
    {"noise_16_bits_with_quality", 128, 32, 16, 5, [](Picture& p, const VncRect& a) { noiseArea(p, a, 9); }, {JPEG}},
    {"noise_8_bits_with_quality", 128, 32, 8, 5, [](Picture& p, const VncRect& a) { noiseArea(p, a, 9); }, {COPY}},
    {"smooth_lossless", 256, 32, 32, -1, [](Picture& p, const VncRect& a) { smoothArea(p, a); }, {GRADIENT}},
    {"smooth_16_bits_lossless", 256, 32, 16, -1, [](Picture& p, const VncRect& a) { smoothArea(p, a); }, {COPY}},
    {"video_with_quality", 640, 64, 32, 3, [](Picture& p, const VncRect& a) { videoArea(p, a, 1); }, {JPEG}},
    {"tiny_two_colours", 3, 1, 32, -1,
     [](Picture& p, const VncRect& a) { fillArea(p, a, p.valueOf(0, 0, 0)); p.setRgb(a.x + 1, a.y, 255, 255, 255); },
     {MONO}},
    {"tiny_many_colours", 3, 1, 32, 5,
     [](Picture& p, const VncRect& a) { p.setRgb(a.x, a.y, 1, 2, 3); p.setRgb(a.x + 1, a.y, 4, 5, 6);
                                        p.setRgb(a.x + 2, a.y, 7, 8, 9); },
     {PALETTE}},
    {"text_beside_video", 256, 32, 32, 5,
     [](Picture& p, const VncRect& a) { textArea(p, {a.x, a.y, 64, 32}, 3, 3);
                                        videoArea(p, {a.x + 64, a.y, 192, 32}, 2); },
     {JPEG, PALETTE}},
};
// clang-format on

class TightChoice : public testing::TestWithParam<ChoiceCase> {
protected:
    static void SetUpTestSuite() { rfbClientLog = quietClientLog; }
};

std::string choiceName(const testing::TestParamInfo<ChoiceCase>& paramInfo)
{
    return paramInfo.param.name;
}

// The sub-encoding follows what a rectangle holds; the result decodes.
TEST_P(TightChoice, PicksBySubject)
{
    const ChoiceCase& c = GetParam();
    const FormatCase& fc = c.bpp == 32   ? formatCases[0]
                           : c.bpp == 16 ? formatCases[4]
                                         : formatCases[6];
    const ClientPixelFormat f = toFormat(fc);
    // The area sits away from the corner, so coordinates and stride count.
    Session s(f, c.width + 5, c.height + 3);
    fillArea(s.pic, {0, 0, c.width + 5, c.height + 3}, s.pic.valueOf(90, 90, 90));
    const VncRect area{3, 2, c.width, c.height};
    c.paint(s.pic, area);
    vnc_tightSetLevels(s.state, -1, c.quality);
    std::vector<TightRect> rects = s.roundTrip(area, true);
    std::vector<Kind> want = c.kinds;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kindText(kindsOf(rects)), kindText(want));
    for (const TightRect& t : rects)
        if (t.kind != FILL && t.kind != JPEG) {
            EXPECT_EQ(t.compressed, t.dataBytes >= 12);
        }
}

INSTANTIATE_TEST_SUITE_P(Tight, TightChoice, testing::ValuesIn(choiceCases), choiceName);

// ---------------------------------------------------------------------------

class Tight : public testing::Test {
protected:
    static void SetUpTestSuite() { rfbClientLog = quietClientLog; }
};

// Large areas are split: no rectangle wider than 2048 pixels, no basic or
// palette data over 64 KB, no JPEG over 65536 pixels; all of it decodes.
TEST_F(Tight, LargeAreasAreSplitToTheDecodersLimits)
{
    for (int32_t bpp : {32, 16}) {
        SCOPED_TRACE(bpp);
        const ClientPixelFormat f = toFormat(bpp == 32 ? formatCases[0] : formatCases[4]);
        Session s(f, 3000, 80);
        noiseArea(s.pic, {0, 0, 3000, 80}, 11);
        textArea(s.pic, {0, 40, 3000, 40}, 200, 12);
        std::vector<TightRect> lossless = s.roundTrip({0, 0, 3000, 80}, false);
        EXPECT_GT(lossless.size(), 6u);
        vnc_tightSetLevels(s.state, 1, 9);
        videoArea(s.pic, {0, 0, 3000, 80}, 3);
        std::vector<TightRect> lossy = s.roundTrip({0, 0, 3000, 80}, true);
        const std::vector<Kind> kinds = kindsOf(lossy);
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), JPEG), kinds.end());
    }
}

// Rectangles of each kind use their own stream (0 full colour, 1 bitmaps,
// 2 palettes, 3 gradient), which carry on across updates; after a reset the
// next rectangle, and only it, tells the viewer to reset the streams used,
// and level changes on the way keep the streams readable.
TEST_F(Tight, StreamsCarryOnAndResetTogether)
{
    const ClientPixelFormat f = toFormat(formatCases[0]);
    Session s(f, 256, 32);
    const VncRect mono{0, 0, 64, 32}, indexed{64, 0, 64, 32}, copy{128, 0, 64, 32},
        gradient{192, 0, 64, 32};
    auto paint = [&](uint32_t seed) {
        textArea(s.pic, mono, 2, seed);
        textArea(s.pic, indexed, 20, seed + 1);
        noiseArea(s.pic, copy, seed + 2);
        smoothArea(s.pic, gradient);
        s.pic.setRgb(gradient.x + 5, gradient.y + int32_t(seed % 30), int32_t(seed % 256), 0, 0);
    };
    const int32_t wantStream[4] = {1, 2, 0, 3};
    const VncRect areas[4] = {mono, indexed, copy, gradient};
    for (int32_t round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (round == 2)
            vnc_tightSetLevels(s.state, 9, -1);
        if (round == 3)
            vnc_tightResetStreams(s.state);
        if (round == 4)
            vnc_tightSetLevels(s.state, 0, -1);
        paint(uint32_t(round) * 10);
        for (int32_t i = 0; i < 4; ++i) {
            std::vector<TightRect> rects = s.roundTrip(areas[i], false);
            ASSERT_EQ(rects.size(), 1u);
            EXPECT_EQ(rects[0].stream, wantStream[i]);
            EXPECT_TRUE(rects[0].compressed);
            EXPECT_EQ(rects[0].resetBits, round == 3 && i == 0 ? 0x0F : 0);
        }
    }
    // A reset before any stream was used owes the viewer nothing.
    VncTightState* fresh = vnc_tightStart();
    vnc_tightResetStreams(fresh);
    std::vector<uint8_t> out;
    ASSERT_EQ(vnc_tightEncodeRect(fresh, f, s.pic.data.data(), s.pic.stride, copy, false, &out,
                                  nullptr),
              1);
    std::vector<TightRect> rects;
    ASSERT_TRUE(parseTight(out, f, &rects));
    EXPECT_EQ(rects[0].resetBits, 0);
    vnc_tightEnd(fresh);
}

// JPEG at every quality level: the error shrinks and the size grows with the
// level, each within its bound; lossless (allowJpeg false) is exact again.
TEST_F(Tight, JpegQualityLevelsStayWithinTheirBounds)
{
    // Mean absolute error per channel (0..255) allowed at each level.
    const double maxMeanError[10] = {11, 10, 9, 8.5, 8, 7.5, 3.5, 3, 2.5, 2};
    const ClientPixelFormat f = toFormat(formatCases[0]);
    Session s(f, 256, 64);
    const VncRect all{0, 0, 256, 64};
    videoArea(s.pic, all, 5);
    double previousError = 1e9;
    size_t previousBytes = 0;
    for (int32_t q = 0; q <= 9; ++q) {
        SCOPED_TRACE(q);
        vnc_tightSetLevels(s.state, -1, q);
        std::vector<VncRect> jpegAreas;
        size_t bytes = 0;
        std::vector<TightRect> rects = s.roundTrip(all, true, 160, &jpegAreas, &bytes);
        EXPECT_EQ(kindText(kindsOf(rects)), "jpeg");
        double meanError = 0;
        compareArea(s.pic, s.viewer.frame(), all, 255, decodedInHostOrder(f, true), &meanError);
        EXPECT_LE(meanError, maxMeanError[q]);
        EXPECT_LE(meanError, previousError + 0.2);
        EXPECT_GT(bytes, previousBytes);
        previousError = meanError;
        previousBytes = bytes;
    }
    std::vector<TightRect> exact = s.roundTrip(all, false);
    EXPECT_EQ(std::count_if(exact.begin(), exact.end(),
                            [](const TightRect& t) { return t.kind == JPEG; }),
              0);
}

// Two states used from two threads at once give what each gives alone.
TEST_F(Tight, StatesAreIndependentAcrossThreads)
{
    const ClientPixelFormat f = toFormat(formatCases[0]);
    Picture pic(f, 512, 128);
    videoArea(pic, {0, 0, 512, 64}, 1);
    textArea(pic, {0, 64, 512, 64}, 5, 1);
    auto encode = [&](int32_t quality, std::vector<uint8_t>* out) {
        VncTightState* st = vnc_tightStart();
        vnc_tightSetLevels(st, 5, quality);
        for (int32_t i = 0; i < 20; ++i)
            vnc_tightEncodeRect(st, f, pic.data.data(), pic.stride, {0, 0, 512, 128}, true, out,
                                nullptr);
        vnc_tightEnd(st);
    };
    std::vector<uint8_t> aloneA, aloneB, togetherA, togetherB;
    encode(2, &aloneA);
    encode(8, &aloneB);
    std::thread a(encode, 2, &togetherA);
    std::thread b(encode, 8, &togetherB);
    a.join();
    b.join();
    EXPECT_TRUE(aloneA == togetherA);
    EXPECT_TRUE(aloneB == togetherB);
    EXPECT_FALSE(aloneA == aloneB);
}

// ---------------------------------------------------------------------------

// A random valid true-colour format of 8, 16 or 32 bits, or the colour map.
ClientPixelFormat randomFormat(std::mt19937& rng)
{
    ClientPixelFormat f{};
    const int32_t bpps[3] = {8, 16, 32};
    f.bpp = bpps[rng() % 3];
    f.bigEndian = int32_t(rng() % 2);
    f.trueColour = 1;
    f.depth = f.bpp;
    if (f.bpp == 8 && rng() % 4 == 0) {
        f = toFormat(formatCases[7]);
        return f;
    }
    if (f.bpp == 32 && rng() % 2 == 0) {
        // The compact layouts: any byte for each channel.
        int32_t shifts[4] = {0, 8, 16, 24};
        std::shuffle(shifts, shifts + 4, rng);
        f.depth = 24;
        f.redMax = f.greenMax = f.blueMax = 255;
        f.redShift = shifts[0];
        f.greenShift = shifts[1];
        f.blueShift = shifts[2];
        return f;
    }
    const int32_t maxBits = f.bpp == 32 ? 10 : f.bpp == 16 ? 6 : 3;
    int32_t bits[3];
    int32_t total;
    do {
        total = 0;
        for (int32_t& b : bits) {
            b = 1 + int32_t(rng() % uint32_t(maxBits));
            total += b;
        }
    } while (total > f.bpp);
    int32_t order[3] = {0, 1, 2};
    std::shuffle(order, order + 3, rng);
    int32_t shift = int32_t(rng() % uint32_t(f.bpp - total + 1));
    int32_t shifts[3];
    for (int32_t i : order) {
        shifts[i] = shift;
        shift += bits[i];
    }
    f.redMax = (1 << bits[0]) - 1;
    f.greenMax = (1 << bits[1]) - 1;
    f.blueMax = (1 << bits[2]) - 1;
    f.redShift = shifts[0];
    f.greenShift = shifts[1];
    f.blueShift = shifts[2];
    return f;
}

// Random areas of random content in random formats, levels and JPEG
// settings, several updates per state: every one decodes, exact outside JPEG.
TEST_F(Tight, RandomRectanglesAndFormatsRoundTrip)
{
    std::mt19937 rng(20240521);
    for (int32_t round = 0; round < 60; ++round) {
        const ClientPixelFormat f = randomFormat(rng);
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " bpp " << f.bpp << " be " << f.bigEndian << " tc "
                     << f.trueColour << " max " << f.redMax << "/" << f.greenMax << "/" << f.blueMax
                     << " shift " << f.redShift << "/" << f.greenShift << "/" << f.blueShift);
        const int32_t w = 1 + int32_t(rng() % 300), h = 1 + int32_t(rng() % 140);
        Session s(f, w, h);
        noiseArea(s.pic, {0, 0, w, h}, rng());
        for (int32_t update = 0; update < 4; ++update) {
            for (int32_t k = int32_t(rng() % 6); k > 0; --k) {
                const int32_t aw = 1 + int32_t(rng() % uint32_t(w)),
                              ah = 1 + int32_t(rng() % uint32_t(h));
                const VncRect a{int32_t(rng() % uint32_t(w - aw + 1)),
                                int32_t(rng() % uint32_t(h - ah + 1)), aw, ah};
                switch (rng() % 5) {
                case 0:
                    fillArea(s.pic, a, s.pic.valueOf(rng() % 256, rng() % 256, rng() % 256));
                    break;
                case 1:
                    textArea(s.pic, a, 2 + int32_t(rng() % 40), rng());
                    break;
                case 2:
                    noiseArea(s.pic, a, rng());
                    break;
                case 3:
                    smoothArea(s.pic, a);
                    break;
                default:
                    videoArea(s.pic, a, rng());
                    break;
                }
            }
            if (rng() % 3 == 0)
                vnc_tightSetLevels(s.state, int32_t(rng() % 11) - 1, int32_t(rng() % 11) - 1);
            if (rng() % 8 == 0)
                vnc_tightResetStreams(s.state);
            const int32_t aw = 1 + int32_t(rng() % uint32_t(w)),
                          ah = 1 + int32_t(rng() % uint32_t(h));
            const VncRect area{int32_t(rng() % uint32_t(w - aw + 1)),
                               int32_t(rng() % uint32_t(h - ah + 1)), aw, ah};
            s.roundTrip(area, rng() % 2 == 0);
            if (HasFailure())
                return;
        }
    }
}

}  // namespace
