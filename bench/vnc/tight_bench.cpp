// Speed and output of the Tight encoder on whole 1920 x 1080 frames in the
// capture layout (32 bits, red at shift 16, little endian): the latency
// bench's video pixels, a screen of terminal text, and a desktop (gradient
// wallpaper, windows, text), each with JPEG quality 5 and lossless; and plain
// deflate of the same pixel bytes as the yardstick (what the zlib encoding
// would send: level 5 as for small updates, level 1 as for large ones).
// Counter "bytes": output per frame.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/latency/latency_marks.h"
#include "vnc/vnc_tight.h"

namespace {

constexpr int32_t W = 1920, H = 1080;

enum Scene { SCENE_VIDEO, SCENE_TEXT, SCENE_DESKTOP };

uint32_t bgrx(uint32_t r, uint32_t g, uint32_t b)
{
    return (b & 0xFF) | ((g & 0xFF) << 8) | ((r & 0xFF) << 16) | 0xFF000000u;
}

// Terminal text: light glyphs on the terminal colour, 8 x 16 cells.
uint32_t textPixel(int32_t x, int32_t y, uint32_t frame)
{
    const int32_t cell = (x / 8) * 131 + (y / 16) * 71 + static_cast<int32_t>(frame);
    const int32_t gx = x % 8, gy = y % 16;
    const uint32_t glyph = static_cast<uint32_t>(cell * 2654435761u) >> 8;
    const bool ink = gy >= 3 && gy < 13 && gx < 7 && (glyph >> ((gx + gy * 3) % 24) & 1) &&
                     (cell % 7) != 0;
    return ink ? bgrx(220, 220, 210) : bgrx(0x30, 0x38, 0x40);
}

// The engine bench's desktop: gradient wallpaper, two flat windows with title
// bars and text-like glyphs.
uint32_t desktopPixel(int32_t x, int32_t y, uint32_t frame)
{
    uint32_t v = bgrx(30 + x * 60 / W, 60 + y * 90 / H, 120 + (x + y) * 100 / (W + H));
    const bool window = (x > 120 && x < 1100 && y > 80 && y < 760) ||
                        (x > 900 && x < 1800 && y > 400 && y < 1000);
    if (window) {
        const int32_t top = (x > 900 && y > 400) ? 400 : 80;
        if (y < top + 28) {
            v = bgrx(45, 90 + (x % 300) / 6, 160);
        } else {
            v = bgrx(246, 246, 246);
            const int32_t line = (y - top - 28) % 20;
            const int32_t glyph = (x * 131 + (y - line) * 7 + static_cast<int32_t>(frame)) % 97;
            if (line > 4 && line < 16 && glyph < 38 && ((x ^ y) & 3) != 0 && (x % 9) < 7)
                v = bgrx(25, 25, 30 + glyph);
        }
    }
    return v;
}

std::vector<uint8_t> makeFrame(Scene scene, uint32_t frame)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(W) * H * 4);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            uint32_t v = scene == SCENE_VIDEO  ? (0xFF000000u | latency_videoPixel(x, y, frame))
                         : scene == SCENE_TEXT ? textPixel(x, y, frame)
                                               : desktopPixel(x, y, frame);
            memcpy(&bytes[(static_cast<size_t>(y) * W + x) * 4], &v, 4);
        }
    return bytes;
}

ClientPixelFormat captureFormat()
{
    ClientPixelFormat f{};
    f.bpp = 32;
    f.depth = 24;
    f.trueColour = 1;
    f.redMax = f.greenMax = f.blueMax = 255;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    return f;
}

const char* sceneName(Scene s)
{
    return s == SCENE_VIDEO ? "video" : s == SCENE_TEXT ? "text" : "desktop";
}

// Two frames in turn, so that no frame follows itself.
void BM_TightFrame(benchmark::State& state)
{
    const Scene scene = static_cast<Scene>(state.range(0));
    const int32_t quality = static_cast<int32_t>(state.range(1));
    const std::vector<uint8_t> frames[2] = {makeFrame(scene, 1), makeFrame(scene, 2)};
    const ClientPixelFormat f = captureFormat();
    VncTightState* s = vnc_tightStart();
    vnc_tightSetLevels(s, -1, quality);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(W) * H * 4);
    int64_t bytes = 0, rects = 0, frameCount = 0;
    for (auto _ : state) {
        out.clear();
        const int32_t n = vnc_tightEncodeRect(s, f, frames[frameCount & 1].data(), W * 4,
                                              VncRect{0, 0, W, H}, quality >= 0, &out, nullptr);
        benchmark::DoNotOptimize(out.data());
        bytes += static_cast<int64_t>(out.size());
        rects += n;
        ++frameCount;
    }
    vnc_tightEnd(s);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(frameCount);
    state.counters["rects"] = static_cast<double>(rects) / static_cast<double>(frameCount);
    state.SetLabel(std::string(sceneName(scene)) +
                   (quality >= 0 ? " jpeg q" + std::to_string(quality) : " lossless"));
}
BENCHMARK(BM_TightFrame)
    ->Args({SCENE_VIDEO, 5})
    ->Args({SCENE_VIDEO, -1})
    ->Args({SCENE_TEXT, 5})
    ->Args({SCENE_TEXT, -1})
    ->Args({SCENE_DESKTOP, 5})
    ->Args({SCENE_DESKTOP, -1})
    ->Unit(benchmark::kMillisecond);

// Plain deflate of the whole frame's pixel bytes with a sync flush, one
// stream, at the given level.
void BM_ZlibFrame(benchmark::State& state)
{
    const Scene scene = static_cast<Scene>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    const std::vector<uint8_t> frames[2] = {makeFrame(scene, 1), makeFrame(scene, 2)};
    z_stream zs{};
    deflateInit(&zs, level);
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(frames[0].size())) + 1024);
    int64_t bytes = 0, frameCount = 0;
    for (auto _ : state) {
        zs.next_in = const_cast<Bytef*>(frames[frameCount & 1].data());
        zs.avail_in = static_cast<uInt>(frames[0].size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_SYNC_FLUSH);
        bytes += static_cast<int64_t>(out.size() - zs.avail_out);
        ++frameCount;
    }
    deflateEnd(&zs);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(frameCount);
    state.SetLabel(std::string(sceneName(scene)) + " zlib level " + std::to_string(level));
}
BENCHMARK(BM_ZlibFrame)
    ->Args({SCENE_VIDEO, 1})
    ->Args({SCENE_TEXT, 5})
    ->Args({SCENE_TEXT, 1})
    ->Args({SCENE_DESKTOP, 5})
    ->Args({SCENE_DESKTOP, 1})
    ->Unit(benchmark::kMillisecond);

// Typing: the area one typed glyph changes as the engine sends it (a
// 16-column tile of a 50-row band, here of terminal text), one after another
// along a line, each its own update on the same streams.  Tight without a
// quality level against deflate level 5 of the pixel bytes on one stream
// (what the zlib encoding sends for small updates).
constexpr int32_t GLYPH_W = 16, GLYPH_H = 50;

void BM_TightGlyph(benchmark::State& state)
{
    const std::vector<uint8_t> frame = makeFrame(SCENE_TEXT, 1);
    const ClientPixelFormat f = captureFormat();
    VncTightState* s = vnc_tightStart();
    std::vector<uint8_t> out;
    int64_t bytes = 0, count = 0;
    for (auto _ : state) {
        out.clear();
        const int32_t x = static_cast<int32_t>(count % (W / GLYPH_W)) * GLYPH_W;
        vnc_tightEncodeRect(s, f, frame.data(), W * 4, VncRect{x, 100, GLYPH_W, GLYPH_H}, false,
                            &out, nullptr);
        bytes += static_cast<int64_t>(out.size());
        ++count;
    }
    vnc_tightEnd(s);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(count);
    state.SetLabel("text glyph tile, rectangle headers included");
}
BENCHMARK(BM_TightGlyph)->Unit(benchmark::kMicrosecond);

void BM_ZlibGlyph(benchmark::State& state)
{
    const std::vector<uint8_t> frame = makeFrame(SCENE_TEXT, 1);
    z_stream zs{};
    deflateInit(&zs, 5);
    std::vector<uint8_t> in(static_cast<size_t>(GLYPH_W) * GLYPH_H * 4);
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(in.size())) + 64);
    int64_t bytes = 0, count = 0;
    for (auto _ : state) {
        const int32_t x = static_cast<int32_t>(count % (W / GLYPH_W)) * GLYPH_W;
        for (int32_t r = 0; r < GLYPH_H; ++r)
            memcpy(&in[static_cast<size_t>(r) * GLYPH_W * 4],
                   &frame[(static_cast<size_t>(100 + r) * W + x) * 4], GLYPH_W * 4);
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_SYNC_FLUSH);
        bytes += 12 + 4 + static_cast<int64_t>(out.size() - zs.avail_out);  // header, length
        ++count;
    }
    deflateEnd(&zs);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(count);
    state.SetLabel("text glyph tile, zlib level 5, rectangle headers included");
}
BENCHMARK(BM_ZlibGlyph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
