// The connection's zlib stream compressed on the worker pool against one
// z_stream, on whole 1920 x 1080 frames of 32-bit pixels at level 1 (what the
// engine uses for large rectangles).  The frames are those of the latency
// benchmark's video scene (8 x 8 blocks over a moving gradient), two
// frames alternating, so each call follows a different picture.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "bench/latency/latency_marks.h"
#include "vnc/vnc_deflate_parallel.h"
#include "vnc/vnc_workers.h"

namespace {

constexpr int FRAME_W = 1920;
constexpr int FRAME_H = 1080;
constexpr size_t FRAME_BYTES = static_cast<size_t>(FRAME_W) * FRAME_H * 4;

const std::vector<uint8_t>& videoFrame(uint32_t frame)
{
    static std::vector<uint8_t> frames[2];
    std::vector<uint8_t>& f = frames[frame & 1];
    if (f.empty()) {
        f.resize(FRAME_BYTES);
        for (int y = 0; y < FRAME_H; ++y) {
            for (int x = 0; x < FRAME_W; ++x) {
                const uint32_t rgb = latency_videoPixel(x, y, frame);
                uint8_t* p = f.data() + (static_cast<size_t>(y) * FRAME_W + x) * 4;
                p[0] = static_cast<uint8_t>(rgb);
                p[1] = static_cast<uint8_t>(rgb >> 8);
                p[2] = static_cast<uint8_t>(rgb >> 16);
                p[3] = 0xFF;
            }
        }
    }
    return f;
}

// CPU time of the whole process (every thread), in seconds.
double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// bytes_per_frame and ratio_pct: the output; cpu_all_ms: CPU time of all the
// process's threads per frame (the benchmark's own CPU column counts only
// the thread that runs the loop).
void setCounters(benchmark::State& state, size_t bytesOut, int64_t calls, double cpuSeconds)
{
    state.counters["cpu_all_ms"] = 1000.0 * cpuSeconds / static_cast<double>(calls);
    state.counters["bytes_per_frame"] = static_cast<double>(bytesOut) / static_cast<double>(calls);
    state.counters["ratio_pct"] = 100.0 * static_cast<double>(bytesOut) /
                                  static_cast<double>(calls * FRAME_BYTES);
    state.SetBytesProcessed(calls * static_cast<int64_t>(FRAME_BYTES));
}

// One z_stream for the connection, as the engine has it: zlib wrapper,
// window 15, memLevel 9, a sync flush per frame.
void BM_SingleStreamDeflate(benchmark::State& state)
{
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        state.SkipWithError("deflateInit2 failed");
        return;
    }
    std::vector<uint8_t> out(FRAME_BYTES + FRAME_BYTES / 4);
    size_t bytesOut = 0;
    uint32_t frame = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const std::vector<uint8_t>& in = videoFrame(frame++);
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs, Z_SYNC_FLUSH) != Z_OK || zs.avail_in != 0) {
            state.SkipWithError("deflate failed");
            break;
        }
        bytesOut += out.size() - zs.avail_out;
    }
    const double cpu = processCpuSeconds() - cpuStart;
    deflateEnd(&zs);
    setCounters(state, bytesOut, state.iterations(), cpu);
}
BENCHMARK(BM_SingleStreamDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames through vnc_deflateCompress: args are the pool's slots
// and the block size in KB.
void BM_ParallelDeflate(benchmark::State& state)
{
    vnc_workersConfigure(static_cast<int32_t>(state.range(0)));
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, 1);
    stream.blockBytes = static_cast<int32_t>(state.range(1) * 1024);
    std::vector<uint8_t> out;
    out.reserve(FRAME_BYTES + FRAME_BYTES / 4);
    videoFrame(0);
    videoFrame(1);
    size_t bytesOut = 0;
    uint32_t frame = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const std::vector<uint8_t>& in = videoFrame(frame++);
        out.clear();
        if (vnc_deflateCompress(&stream, in.data(), in.size(), &out) < 0) {
            state.SkipWithError("deflate failed");
            break;
        }
        bytesOut += out.size();
    }
    const double cpu = processCpuSeconds() - cpuStart;
    vnc_deflateEnd(&stream);
    vnc_workersConfigure(0);
    setCounters(state, bytesOut, state.iterations(), cpu);
}
BENCHMARK(BM_ParallelDeflate)
    ->Args({1, 256})
    ->Args({2, 256})
    ->Args({1, 128})
    ->Args({2, 128})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
