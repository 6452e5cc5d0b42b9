// Speed of the engine core on the GUI thread: whole-frame and one-band frame
// checks from a 1920 x 1080 source to a 1023 x 768 virtual display, the
// encoder on a full frame in zlib and raw, and the two yardsticks the goals
// are measured against (a plain read of the bytes an unchanged check must
// read, and deflate alone on the bytes of a full update).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/vnc/session_view.h"
#include "vnc/vnc_engine.h"

using enginetest::viewerOf;


namespace {

constexpr int32_t SRC_W = 1920, SRC_H = 1080, V_W = 1023, V_H = 768;

uint32_t bgrx(uint32_t r, uint32_t g, uint32_t b)
{
    return (b & 0xFF) | ((g & 0xFF) << 8) | ((r & 0xFF) << 16);
}

// Desktop-like picture: a gradient wallpaper, flat windows with title bars,
// and rows of text-like glyphs; not noise, not one colour.
std::vector<uint32_t> desktop(int32_t w, int32_t h)
{
    std::vector<uint32_t> p(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint32_t v = bgrx(30 + x * 60 / w, 60 + y * 90 / h, 120 + (x + y) * 100 / (w + h));
            const bool window = (x > 120 && x < 1100 && y > 80 && y < 760) ||
                                (x > 900 && x < 1800 && y > 400 && y < 1000);
            if (window) {
                const int32_t top = (x > 900 && y > 400) ? 400 : 80;
                if (y < top + 28) {
                    v = bgrx(45, 90 + (x % 300) / 6, 160);  // title bar
                } else {
                    v = bgrx(246, 246, 246);
                    const int32_t line = (y - top - 28) % 20;
                    const int32_t glyph = (x * 131 + (y - line) * 7) % 97;
                    if (line > 4 && line < 16 && glyph < 38 && ((x ^ y) & 3) != 0 && (x % 9) < 7)
                        v = bgrx(25, 25, 30 + glyph);
                }
            }
            p[static_cast<size_t>(y) * w + x] = v;
        }
    }
    return p;
}

// The benchmark's own engine.
VncEngine engine;

std::vector<uint32_t> frameA;
std::vector<uint32_t> frameB;
const std::vector<uint32_t>* current = &frameA;

uint8_t* grab(void*, int32_t, int32_t, int32_t, int32_t)
{
    return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(current->data()));
}

int32_t discardSend(int32_t, const void*, int32_t length, int32_t) { return length; }

ClientPixelFormat formatFor(int32_t bpp)
{
    ClientPixelFormat f{};
    f.bpp = bpp;
    f.trueColour = 1;
    if (bpp == 32)
        f = {32, 0, 1, 24, 255, 255, 255, 16, 8, 0};
    else if (bpp == 16)
        f = {16, 0, 1, 16, 31, 63, 31, 11, 5, 0};
    else
        f = {8, 0, 1, 8, 7, 7, 3, 0, 3, 6};
    return f;
}

// Sets the engine up the way the handshake leaves it for a viewer of this
// pixel size, then makes one forced check.
void setUp(int32_t bpp)
{
    if (frameA.empty()) {
        frameA = desktop(SRC_W, SRC_H);
        frameB = frameA;
        for (uint32_t& p : frameB)
            p ^= 0x00010101;  // every pixel changes, the picture stays the same kind
    }
    vnc_resetEngine(engine);
    current = &frameA;
    vnc_setDisplay(engine, SRC_H, SRC_W, 32, V_H, V_W);
    vnc_setHandlers(engine, nullptr, nullptr, grab, nullptr, 50, 0);
    viewerOf(engine).clientFormat = formatFor(bpp);
    viewerOf(engine).fbSize = V_W * V_H * bpp / 8;
    viewerOf(engine).vFrame =
        static_cast<uint8_t*>(malloc(static_cast<size_t>(viewerOf(engine).fbSize)));
    viewerOf(engine).sendBuf = static_cast<uint8_t*>(
        malloc(static_cast<size_t>(vnc_sendBufSize(viewerOf(engine).fbSize))));
    engine.screen.prevFrame = static_cast<uint8_t*>(malloc(static_cast<size_t>(V_W) * V_H * 4));
    viewerOf(engine).zlibIn =
        static_cast<uint8_t*>(malloc(static_cast<size_t>(viewerOf(engine).fbSize)));
    viewerOf(engine).colourTable = vnc_buildColourTable(viewerOf(engine).clientFormat);
    viewerOf(engine).useZlib = 1;
    viewerOf(engine).clientSock = -1;
    vnc_setSendFunction(discardSend);
    vnc_checkFrame(engine, viewerOf(engine), 1);
}

void BM_CheckUnchanged(benchmark::State& state)
{
    setUp(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        viewerOf(engine).scanBand = -1;
        benchmark::DoNotOptimize(vnc_checkFrame(engine, viewerOf(engine), 0));
    }
    state.SetBytesProcessed(state.iterations() *
                            (int64_t{V_H} * SRC_W * 4 + int64_t{V_W} * V_H * 4));
}
BENCHMARK(BM_CheckUnchanged)->Arg(32)->Arg(16)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_CheckAllChanged(benchmark::State& state)
{
    setUp(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        current = (current == &frameA) ? &frameB : &frameA;
        viewerOf(engine).scanBand = -1;
        benchmark::DoNotOptimize(vnc_checkFrame(engine, viewerOf(engine), 0));
    }
}
BENCHMARK(BM_CheckAllChanged)->Arg(32)->Arg(16)->Arg(8)->Unit(benchmark::kMicrosecond);

// Viewers 2..n of the screen, in 32, 16 and 8 bits in turn, each with its
// buffers and a forced check, as their handshakes leave them.
void addViewers(int32_t n)
{
    static const int32_t sizes[] = {32, 16, 8};
    for (int32_t i = 1; i < n; ++i) {
        VncSession* s = vnc_addSession(engine, -1);
        const int32_t bpp = sizes[i % 3];
        s->clientFormat = formatFor(bpp);
        s->fbSize = V_W * V_H * bpp / 8;
        s->vFrame = static_cast<uint8_t*>(malloc(static_cast<size_t>(s->fbSize)));
        s->sendBuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(vnc_sendBufSize(s->fbSize))));
        s->colourTable = vnc_buildColourTable(s->clientFormat);
        vnc_checkFrame(engine, *s, 1);
    }
}

// The whole frame changed, seen by n viewers: one compare, n translations.
void BM_CheckAllChangedViewers(benchmark::State& state)
{
    setUp(32);
    addViewers(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        current = (current == &frameA) ? &frameB : &frameA;
        viewerOf(engine).scanBand = -1;
        benchmark::DoNotOptimize(vnc_checkFrame(engine, viewerOf(engine), 0));
    }
}
BENCHMARK(BM_CheckAllChangedViewers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Nothing changed, n viewers: the compare alone, once.
void BM_CheckUnchangedViewers(benchmark::State& state)
{
    setUp(32);
    addViewers(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        viewerOf(engine).scanBand = -1;
        benchmark::DoNotOptimize(vnc_checkFrame(engine, viewerOf(engine), 0));
    }
}
BENCHMARK(BM_CheckUnchangedViewers)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_CheckOneBandUnchanged(benchmark::State& state)
{
    setUp(32);
    for (auto _ : state) {
        viewerOf(engine).scanBand = 7;
        benchmark::DoNotOptimize(vnc_checkFrame(engine, viewerOf(engine), 0));
    }
}
BENCHMARK(BM_CheckOneBandUnchanged)->Unit(benchmark::kMicrosecond);

// Reads the bytes an unchanged whole-frame check must read, as fast as
// plain streaming code can: the sampled source rows and prevFrame.
void BM_BaselineReadSampledRowsAndPrev(benchmark::State& state)
{
    setUp(32);
    const uint32_t* src = frameA.data();
    const uint32_t* prev = reinterpret_cast<const uint32_t*>(engine.screen.prevFrame);
    for (auto _ : state) {
        uint32_t acc = 0;
        for (int32_t y = 0; y < V_H; ++y) {
            const uint32_t* srow = src + static_cast<size_t>(y * SRC_H / V_H) * SRC_W;
            const uint32_t* prow = prev + static_cast<size_t>(y) * V_W;
            for (int32_t x = 0; x < SRC_W; ++x)
                acc |= srow[x];
            for (int32_t x = 0; x < V_W; ++x)
                acc ^= prow[x];
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(state.iterations() *
                            (int64_t{V_H} * SRC_W * 4 + int64_t{V_W} * V_H * 4));
}
BENCHMARK(BM_BaselineReadSampledRowsAndPrev)->Unit(benchmark::kMicrosecond);

void BM_SendUpdateFullFrame(benchmark::State& state)
{
    setUp(32);
    const bool zlib = state.range(0) != 0;
    if (!zlib) {
        free(viewerOf(engine).zlibIn);
        viewerOf(engine).zlibIn = nullptr;
    }
    for (auto _ : state) {
        std::fill(viewerOf(engine).dirtyBands.begin(), viewerOf(engine).dirtyBands.end(), 1);
        vnc_noteRequest(engine, viewerOf(engine), 1, 0, 0, engine.screen.vWidth,
                        engine.screen.vHeight);
        vnc_sendUpdate(engine, viewerOf(engine), 1);
    }
    state.SetLabel(zlib ? "zlib" : "raw");
    state.SetBytesProcessed(state.iterations() * int64_t{V_W} * V_H * 4);
}
BENCHMARK(BM_SendUpdateFullFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// deflate alone on the same bytes, on a stream of the same parameters that
// lasts across iterations: the part of a zlib update the encoder cannot
// shorten.
void BM_DeflateOnlyFullFrame(benchmark::State& state)
{
    setUp(32);
    z_stream zs{};
    deflateInit2(&zs, 5, 8, 15, 9, 0);
    std::vector<uint8_t> out(static_cast<size_t>(vnc_sendBufSize(viewerOf(engine).fbSize)));
    for (auto _ : state) {
        zs.next_in = viewerOf(engine).vFrame;
        zs.avail_in = static_cast<uInt>(viewerOf(engine).fbSize);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_SYNC_FLUSH);
        benchmark::DoNotOptimize(zs.total_out);
    }
    state.counters["ratio"] = static_cast<double>(out.size() - zs.avail_out) /
                              static_cast<double>(viewerOf(engine).fbSize);
    deflateEnd(&zs);
    state.SetBytesProcessed(state.iterations() * int64_t{V_W} * V_H * 4);
}
BENCHMARK(BM_DeflateOnlyFullFrame)->Unit(benchmark::kMicrosecond);

// The encoder's own work around deflate, measured against deflate alone with
// the two interleaved in every iteration, so that the load of a shared
// machine weighs on both alike.  Both streams have the same parameters and
// the same history.  Reports the extra time of a zlib update as a fraction
// of the deflate time.
void BM_EncoderWorkAroundDeflate(benchmark::State& state)
{
    setUp(32);
    z_stream zs{};
    deflateInit2(&zs, 5, 8, 15, 9, 0);
    std::vector<uint8_t> out(static_cast<size_t>(vnc_sendBufSize(viewerOf(engine).fbSize)));
    double updateSeconds = 0, deflateSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        std::fill(viewerOf(engine).dirtyBands.begin(), viewerOf(engine).dirtyBands.end(), 1);
        auto t0 = Clock::now();
        vnc_noteRequest(engine, viewerOf(engine), 1, 0, 0, engine.screen.vWidth,
                        engine.screen.vHeight);
        vnc_sendUpdate(engine, viewerOf(engine), 1);
        auto t1 = Clock::now();
        zs.next_in = viewerOf(engine).vFrame;
        zs.avail_in = static_cast<uInt>(viewerOf(engine).fbSize);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_SYNC_FLUSH);
        auto t2 = Clock::now();
        updateSeconds += std::chrono::duration<double>(t1 - t0).count();
        deflateSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    deflateEnd(&zs);
    state.counters["update_ms"] = 1000 * updateSeconds / static_cast<double>(state.iterations());
    state.counters["deflate_ms"] = 1000 * deflateSeconds / static_cast<double>(state.iterations());
    state.counters["overhead"] = (updateSeconds - deflateSeconds) / deflateSeconds;
}
BENCHMARK(BM_EncoderWorkAroundDeflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
