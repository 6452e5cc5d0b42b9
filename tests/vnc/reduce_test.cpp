// The reduction of areas in motion: over frames like those a desktop shows
// (terminal text, a photo, two kinds of video, the latter the latency
// benchmark's own), in the pixel formats viewers ask for, each step gives
// ordinary pixels a plain zlib stream carries, compresses smaller than the
// step before it and costs picture quality in order; blocks lie on the
// screen's grid and channels on their levels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/latency/latency_marks.h"
#include "tests/vnc/engine_test_util.h"
#include "vnc/vnc_reduce.h"

namespace {

using enginetest::makeFormat;

constexpr int32_t FRAME_W = 320;
constexpr int32_t FRAME_H = 200;

uint32_t mix(uint32_t h)
{
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// Frames as 0xRRGGBB per pixel.
using FrameFn = uint32_t (*)(int32_t x, int32_t y);

// A terminal: 8 x 16 cells of light glyphs on a dark ground, with the grey
// shades of smoothed edges.
uint32_t textPixel(int32_t x, int32_t y)
{
    constexpr uint32_t ground = 0x202428;
    const uint32_t cell = mix(static_cast<uint32_t>(x / 8) * 7919u + static_cast<uint32_t>(y / 16));
    const int32_t cx = x % 8;
    const int32_t cy = y % 16;
    if (cell % 5 == 0 || cx == 0 || cx == 7 || cy < 3 || cy > 13)
        return ground;  // a space, or the gap between glyphs
    const uint32_t h = mix(cell + static_cast<uint32_t>(cx * 16 + cy));
    if (h % 8 < 4)
        return ground;
    if (h % 8 < 6)
        return 0xe8ecf0;
    const uint32_t grey = 0x28 + (h >> 8) % 0xc0;  // an edge pixel's coverage
    return grey << 16 | grey << 8 | grey;
}

// A photo: smooth shapes with the fine grain of a camera.
uint32_t photoPixel(int32_t x, int32_t y)
{
    const uint32_t grain =
        mix(static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u);
    const uint32_t r = 60 + static_cast<uint32_t>(x) * 120 / FRAME_W + (grain & 7);
    const uint32_t g =
        40 + static_cast<uint32_t>((x - 160) * (x - 160) + (y - 100) * (y - 100)) / 300 % 150 +
        (grain >> 8 & 7);
    const uint32_t b = 90 + static_cast<uint32_t>(y) * 100 / FRAME_H + (grain >> 16 & 7);
    return r << 16 | g << 8 | b;
}

uint32_t videoPixel(int32_t x, int32_t y) { return latency_videoPixel(x, y, 17); }
uint32_t fullVideoPixel(int32_t x, int32_t y)
{
    return latency_fullVideoPixel(x + 400, y + 300, 5);
}

struct FrameCase {
    const char* name;
    FrameFn pixel;
};

const FrameCase frames[] = {
    {"text", textPixel},
    {"photo", photoPixel},
    {"video", videoPixel},
    {"fullvideo", fullVideoPixel},
};

struct FormatCase {
    const char* name;
    ClientPixelFormat format;
};

const FormatCase formats[] = {
    {"bgr32le", makeFormat(32, 0, 255, 255, 255, 16, 8, 0)},
    {"rgb32be", makeFormat(32, 1, 255, 255, 255, 0, 8, 16)},
    {"rgb565le", makeFormat(16, 0, 31, 63, 31, 11, 5, 0)},
    {"rgb565be", makeFormat(16, 1, 31, 63, 31, 11, 5, 0)},
    {"bgr233", makeFormat(8, 0, 7, 7, 3, 0, 3, 6)},
};

uint32_t channel(uint32_t rgb, int32_t shift8, int32_t max)
{
    return ((rgb >> shift8 & 0xFF) * static_cast<uint32_t>(max) + 127) / 255;
}

uint32_t readPixel(const ClientPixelFormat& f, const uint8_t* p)
{
    const int32_t bytes = f.bpp / 8;
    uint32_t v = 0;
    for (int32_t i = 0; i < bytes; ++i)
        v |= uint32_t(p[i]) << (8 * (f.bigEndian ? bytes - 1 - i : i));
    return v;
}

void writePixel(const ClientPixelFormat& f, uint8_t* p, uint32_t v)
{
    const int32_t bytes = f.bpp / 8;
    for (int32_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (f.bigEndian ? bytes - 1 - i : i)));
}

// The frame's pixels in format, rows packed.
std::vector<uint8_t> render(const ClientPixelFormat& f, FrameFn fn)
{
    const int32_t bytes = f.bpp / 8;
    std::vector<uint8_t> out(static_cast<size_t>(FRAME_W) * FRAME_H * bytes);
    for (int32_t y = 0; y < FRAME_H; ++y)
        for (int32_t x = 0; x < FRAME_W; ++x) {
            const uint32_t rgb = fn(x, y);
            const uint32_t v = channel(rgb, 16, f.redMax) << f.redShift |
                               channel(rgb, 8, f.greenMax) << f.greenShift |
                               channel(rgb, 0, f.blueMax) << f.blueShift;
            writePixel(f, &out[(static_cast<size_t>(y) * FRAME_W + x) * bytes], v);
        }
    return out;
}

std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& in)
{
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& in, size_t size)
{
    std::vector<uint8_t> out(size);
    uLongf got = static_cast<uLongf>(size);
    EXPECT_EQ(uncompress(out.data(), &got, in.data(), static_cast<uLong>(in.size())), Z_OK);
    EXPECT_EQ(got, size);
    return out;
}

// Least PSNR every step keeps on pictures in motion (photos and video):
// they stay recognisable.  Text is no such area (it never counts as
// motion): its figures are only printed.
constexpr double MIN_PSNR_IN_MOTION = 25.0;

class ReduceFrames : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ReduceFrames, EveryStepDecodesAsPlainPixelsAndCompressesSmaller)
{
    const FrameCase& frame = frames[std::get<0>(GetParam())];
    const FormatCase& format = formats[std::get<1>(GetParam())];
    const ClientPixelFormat& f = format.format;
    const int32_t bytes = f.bpp / 8;
    const int32_t stride = FRAME_W * bytes;
    const std::vector<uint8_t> exact = render(f, frame.pixel);
    const uint32_t channelBits = static_cast<uint32_t>(f.redMax) << f.redShift |
                                 static_cast<uint32_t>(f.greenMax) << f.greenShift |
                                 static_cast<uint32_t>(f.blueMax) << f.blueShift;

    size_t previousSize = 0;
    double previousPsnr = 0;
    std::string figures;
    for (int32_t step = 0; step < VNC_REDUCE_STEPS; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const VncReduction r = vnc_reduceStep(step);
        std::vector<uint8_t> reduced = exact;
        vnc_reduceRect(f, r, reduced.data(), stride, FRAME_W, FRAME_H, 0, 0);
        const std::vector<uint8_t> packed = deflateAll(reduced);
        const std::vector<uint8_t> decoded = inflateAll(packed, reduced.size());
        ASSERT_EQ(decoded, reduced);
        const double psnr =
            vnc_psnr(f, exact.data(), stride, decoded.data(), stride, FRAME_W, FRAME_H);

        // Ordinary pixels: nothing outside the channels, blocks of one colour,
        // each channel on at most 2^bits levels.
        std::set<uint32_t> levels[3];
        for (int32_t y = 0; y < FRAME_H; ++y)
            for (int32_t x = 0; x < FRAME_W; ++x) {
                const uint32_t v =
                    readPixel(f, &decoded[static_cast<size_t>(y) * stride + x * bytes]);
                ASSERT_EQ(v & ~channelBits, 0u) << x << "," << y;
                const int32_t bx = x - x % r.block;
                const int32_t by = y - y % r.block;
                ASSERT_EQ(v, readPixel(f, &decoded[static_cast<size_t>(by) * stride + bx * bytes]))
                    << x << "," << y;
                levels[0].insert(v >> f.redShift & f.redMax);
                levels[1].insert(v >> f.greenShift & f.greenMax);
                levels[2].insert(v >> f.blueShift & f.blueMax);
            }
        for (const auto& l : levels)
            EXPECT_LE(l.size(), size_t{1} << r.channelBits);

        if (step == 0) {
            EXPECT_EQ(decoded, exact);
            EXPECT_EQ(psnr, VNC_PSNR_EXACT);
        } else {
            // A step that reduces nothing more in this format (6 bits of a
            // 5-bit channel) keeps its size; every other one shrinks.
            EXPECT_LE(packed.size(), previousSize);
            if (r.block > vnc_reduceStep(step - 1).block || f.bpp == 32) {
                EXPECT_LT(packed.size(), previousSize);
            }
            EXPECT_LE(psnr, previousPsnr);
            if (frame.pixel != textPixel) {
                EXPECT_GE(psnr, MIN_PSNR_IN_MOTION);
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, " %d:%zuB/%.1fdB", step, packed.size(), psnr);
        figures += text;
        previousSize = packed.size();
        previousPsnr = psnr;
    }
    std::printf("%-9s %-8s%s\n", frame.name, format.name, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Frames, ReduceFrames,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 5)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
                             return std::string(frames[std::get<0>(p.param)].name) + "_" +
                                    formats[std::get<1>(p.param)].name;
                         });

// A block gets the rounded mean of its channels, then the middle of its
// level; blocks lie on the screen's grid, so a rectangle that starts off it
// has cut blocks at its top and left edges.
TEST(Reduce, BlocksAverageOnTheScreenGridAndCutToTheMiddleOfTheLevel)
{
    const ClientPixelFormat f = makeFormat(16, 1, 31, 63, 31, 11, 5, 0);
    // 3 x 3 pixels at screen (1, 1), blocks of 2: column 1 and row 1 are
    // blocks of their own; (2..3, 2..3) is a whole block.
    uint32_t values[9];
    for (uint32_t i = 0; i < 9; ++i)
        values[i] = (i * 3) << 11 | (i * 7) << 5 | (31 - i * 2);
    uint8_t pixels[18];
    for (int32_t i = 0; i < 9; ++i)
        writePixel(f, pixels + 2 * i, values[i]);
    vnc_reduceRect(f, {2, 8}, pixels, 6, 3, 3, 1, 1);
    auto at = [&](int32_t x, int32_t y) { return readPixel(f, pixels + 2 * (y * 3 + x)); };
    EXPECT_EQ(at(0, 0), values[0]);
    // (1,0)+(2,0): red 3,6 -> 5 (4.5 rounded), green 7,14 -> 11, blue 29,27 -> 28.
    EXPECT_EQ(at(1, 0), (5u << 11 | 11u << 5 | 28u));
    EXPECT_EQ(at(2, 0), at(1, 0));
    // (0,1)+(0,2): red 9,18 -> 14, green 21,42 -> 32, blue 25,19 -> 22.
    EXPECT_EQ(at(0, 1), (14u << 11 | 32u << 5 | 22u));
    EXPECT_EQ(at(0, 2), at(0, 1));
    // The whole block: red 12,15,21,24 -> 18, green 28,35,49,56 -> 42,
    // blue 23,21,17,15 -> 19.
    for (int32_t y = 1; y < 3; ++y)
        for (int32_t x = 1; x < 3; ++x)
            EXPECT_EQ(at(x, y), (18u << 11 | 42u << 5 | 19u)) << x << "," << y;

    // Cut to 2 bits (4 levels): 0..63 green of 64 values in spans of 16;
    // 42 lies in the third span, whose middle is 40.  Red and blue (spans
    // of 8): 18 -> 20, 19 -> 20.
    uint8_t one[2];
    writePixel(f, one, 18u << 11 | 42u << 5 | 19u);
    vnc_reduceRect(f, {1, 2}, one, 2, 1, 1, 0, 0);
    EXPECT_EQ(readPixel(f, one), (20u << 11 | 40u << 5 | 20u));

    // Step 0 leaves every byte, including bits outside the channels.
    uint8_t padded[4] = {0xFF, 0x12, 0x34, 0x56};
    vnc_reduceRect(makeFormat(32, 0, 255, 255, 255, 16, 8, 0), vnc_reduceStep(0), padded, 4, 1, 1,
                   0, 0);
    EXPECT_EQ(std::vector<uint8_t>(padded, padded + 4),
              (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56}));
}

// Rectangles reduced apart, split on the screen's multiples of 8, give the
// same pixels as the whole area reduced at once, at every step: the engine
// may reduce each rectangle of an update on its own.
TEST(Reduce, RectanglesReducedApartMeetWithoutSeams)
{
    const ClientPixelFormat f = makeFormat(32, 0, 255, 255, 255, 16, 8, 0);
    const std::vector<uint8_t> exact = render(f, photoPixel);
    const int32_t stride = FRAME_W * 4;
    // The area starts off the grid (at 4, 4); the parts split it at 64 and
    // 40, which are on it.
    const int32_t parts[4][4] = {
        {4, 4, 60, 36}, {64, 4, 140, 36}, {4, 40, 60, 84}, {64, 40, 140, 84}};
    for (int32_t step = 0; step < VNC_REDUCE_STEPS; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const VncReduction r = vnc_reduceStep(step);
        std::vector<uint8_t> whole = exact;
        vnc_reduceRect(f, r, whole.data() + 4 * stride + 4 * 4, stride, 200, 120, 4, 4);
        std::vector<uint8_t> apart = exact;
        for (const auto& p : parts)
            vnc_reduceRect(f, r, apart.data() + p[1] * stride + p[0] * 4, stride, p[2], p[3], p[0],
                           p[1]);
        EXPECT_EQ(apart, whole);
        if (step > 0) {
            EXPECT_NE(whole, exact);
        }
    }
}

// The PSNR of a known error: every channel off by 16 of 255 gives
// 10 log10(255^2 / 256) = 24.05 dB, wherever the error lies; one channel of
// three off by 16 gives 4.77 dB more.
TEST(Reduce, PsnrOfAKnownError)
{
    const ClientPixelFormat f = makeFormat(32, 0, 255, 255, 255, 16, 8, 0);
    std::vector<uint8_t> a(4 * 4 * 4, 100);
    std::vector<uint8_t> b = a;
    EXPECT_EQ(vnc_psnr(f, a.data(), 16, b.data(), 16, 4, 4), VNC_PSNR_EXACT);
    for (size_t i = 0; i < b.size(); i += 4) {
        b[i] += 16;
        b[i + 1] += 16;
        b[i + 2] += 16;
    }
    EXPECT_NEAR(vnc_psnr(f, a.data(), 16, b.data(), 16, 4, 4), 24.05, 0.01);
    for (size_t i = 0; i < b.size(); i += 4)
        b[i + 1] -= 16, b[i + 2] -= 16;
    EXPECT_NEAR(vnc_psnr(f, a.data(), 16, b.data(), 16, 4, 4), 28.82, 0.01);
    // A 5-bit channel off by one level is off by 255/31 of 255.
    const ClientPixelFormat g = makeFormat(16, 0, 31, 63, 31, 11, 5, 0);
    uint8_t p[2] = {0x00, 0x08};  // red 1
    uint8_t q[2] = {0x00, 0x00};
    EXPECT_NEAR(vnc_psnr(g, p, 2, q, 2, 1, 1), 10 * std::log10(3.0 * 31 * 31), 0.01);
}

}  // namespace
