// One grab of a whole 1920 x 1080 screen: through MIT-SHM and through
// GetImage from an Xvfb started here, against the same row copy from an
// image in memory (the fake screen) and a single memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/support/capture_fake.h"
#include "tests/support/xvfb_server.h"

namespace {

constexpr int32_t W = 1920;
constexpr int32_t H = 1080;
constexpr size_t BYTES = static_cast<size_t>(W) * H * 4;

XvfbServer* xvfb = nullptr;

// Runs capture_grab of the full screen from the given source.
void grabLoop(benchmark::State& state, const CaptureSourceSpec& sourceSpec)
{
    captureState = CaptureState{};
    if (capture_init(nullptr, nullptr, sourceSpec) != 0) {
        capture_release();
        state.SkipWithError("capture_init failed");
        return;
    }
    std::vector<uint8_t> buffer(BYTES, 0);
    captureState.captureBuffer = buffer.data();
    captureState.captureWidth = W;
    captureState.captureHeight = H;
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture_grab());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
    capture_release();
    captureState = CaptureState{};
}

void BM_MemcpyBaseline(benchmark::State& state)
{
    std::vector<uint8_t> from(BYTES, 0x11);
    std::vector<uint8_t> to(BYTES, 0);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
}

void BM_GrabInMemory(benchmark::State& state)
{
    FakeScreen fake;
    fake.fill(W, H, W * 4);
    grabLoop(state, capture_fakeSpec(&fake));
}

void BM_GrabShm(benchmark::State& state)
{
    grabLoop(state, capture_x11Spec(xvfb->name().c_str(), CAPTURE_X_SHM));
}

void BM_GrabGetImage(benchmark::State& state)
{
    grabLoop(state, capture_x11Spec(xvfb->name().c_str(), CAPTURE_X_GETIMAGE));
}

void BM_GrabSynthetic(benchmark::State& state) { grabLoop(state, capture_syntheticSpec(W, H)); }

BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabShm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    XvfbServer server;
    if (!server.start(W, H, 24)) {
        fprintf(stderr, "capture_bench: %s\n", server.error().c_str());
        return 1;
    }
    // Something on the screen besides the black background.
    {
        XPainter painter(server.name());
        for (int i = 0; i < 50; ++i) {
            painter.fill(i * 37 % W, i * 53 % H, 300, 200, 0x102030u * (i + 1));
        }
        painter.sync();
    }
    xvfb = &server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
