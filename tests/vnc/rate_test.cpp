// A viewer's throughput from what its socket takes, and the reduction step
// chosen from it: the estimate against a loopback connection whose reader
// takes bytes at known rates, the estimate and the step choice as tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "vnc/vnc_rate.h"
#include "vnc/vnc_reduce.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t microsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The estimate from samples: each row is (time, bytes taken, bytes queued,
// kernel rate, app-limited); then the estimate expected after all of them.
struct Sample {
    int64_t us;
    uint64_t taken;
    int64_t queued;
    int64_t kernel;
    int32_t appLimited;
};

struct EstimateCase {
    const char* name;
    std::vector<Sample> samples;
    int64_t expected;
};

std::vector<Sample> steady(int64_t fromUs, uint64_t fromTaken, int64_t bytesPerInterval,
                           int64_t queued, int intervals)
{
    std::vector<Sample> s;
    for (int i = 0; i <= intervals; ++i)
        s.push_back({fromUs + i * VNC_RATE_INTERVAL_US,
                     fromTaken + static_cast<uint64_t>(i * bytesPerInterval), queued, -1, 0});
    return s;
}

std::vector<Sample> join(std::vector<Sample> a, const std::vector<Sample>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const EstimateCase estimateCases[] = {
    // Nothing known yet.
    {"NoSamples", {}, 0},
    // Always data waiting: bytes over time are the link's rate.
    {"BackloggedSteady", steady(0, 100000, 125000, 100000, 4), 2500000},
    // The socket ran empty: the link carried at least that much.
    {"RanEmptyIsALowerBound", steady(0, 0, 50000, 0, 4), 1000000},
    // Before any interval, the kernel's rate when data waited; not when it
    // was app-limited.
    {"KernelRateFirst", {{0, 1000, 500, 3000000, 0}}, 3000000},
    {"AppLimitedKernelRateIgnored", {{0, 1000, 500, 3000000, 1}}, 0},
    // Measured intervals take over from the kernel's figure.
    {"IntervalsOverKernel",
     join({{0, 0, 100000, 9000000, 0}}, steady(VNC_RATE_INTERVAL_US, 100000, 125000, 100000, 3)),
     2500000},
    // Shorter than an interval: not measured yet.
    {"ShortIntervalWaits",
     {{0, 0, 1000, -1, 0}, {VNC_RATE_INTERVAL_US - 1, 90000, 1000, -1, 0}},
     0},
    // The link slows from 2.5 to 1.25 MB/s: the average follows within a
    // few intervals (a quarter of the gap each).
    {"LinkSlows",
     join(steady(0, 100000, 125000, 100000, 4),
          steady(5 * VNC_RATE_INTERVAL_US, 100000 + 5 * 125000, 62500, 100000, 12)),
     1289600},  // 1.25 MB/s + 1.25 MB/s * 0.75^12,
    // Faster than the estimate while the socket ran empty: taken at once.
    {"FasterWhenRunningEmpty",
     join(steady(0, 100000, 125000, 100000, 2), {{3 * VNC_RATE_INTERVAL_US, 450000, 0, -1, 0}}),
     4000000},
};

class RateEstimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(RateEstimate, FromSamples)
{
    VncRate rate;
    vnc_rateInit(&rate);
    for (const Sample& s : GetParam().samples)
        vnc_rateNote(&rate, {s.us, s.taken, s.queued, s.kernel, s.appLimited});
    const int64_t expected = GetParam().expected;
    // The averaging works in whole bytes per second: within 3 % of the
    // figure where it converges, exact where one interval decides.
    EXPECT_NEAR(static_cast<double>(vnc_rateBytesPerSecond(rate)), static_cast<double>(expected),
                static_cast<double>(expected) * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Rate, RateEstimate, ::testing::ValuesIn(estimateCases),
                         [](const ::testing::TestParamInfo<EstimateCase>& p) {
                             return std::string(p.param.name);
                         });

// A loopback connection whose reader takes bytes at a known rate: the
// writer keeps the socket full and samples it every few milliseconds; the
// estimate ends near the rate the reader actually took over the last half
// second.
class RateOverSocket : public ::testing::TestWithParam<int64_t> {};

TEST_P(RateOverSocket, EstimateFollowsTheReader)
{
    const int64_t bytesPerSecond = GetParam();
    const int listener = vltest::listenLoopback(0, 1, 32 * 1024);
    ASSERT_GE(listener, 0);
    const int writer = vltest::connectLoopback(vltest::localPort(listener));
    ASSERT_GE(writer, 0);
    const int reader = accept(listener, nullptr, nullptr);
    ASSERT_GE(reader, 0);
    close(listener);
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);

    const Clock::time_point start = Clock::now();
    constexpr int64_t RUN_US = 1500000;
    constexpr int64_t WINDOW_US = 500000;
    std::atomic<bool> stop{false};
    uint64_t readAtWindow = 0;
    uint64_t readAtEnd = 0;
    int64_t windowStartUs = 0;
    int64_t endUs = 0;
    std::thread drain([&] {
        std::vector<char> buffer(8 * 1024);
        uint64_t read = 0;
        bool windowTaken = false;
        while (!stop.load()) {
            const int64_t now = microsSince(start);
            if (!windowTaken && now >= RUN_US - WINDOW_US) {
                readAtWindow = read;
                windowStartUs = now;
                windowTaken = true;
            }
            const uint64_t allowed = static_cast<uint64_t>(now * bytesPerSecond / 1000000);
            if (read + buffer.size() > allowed) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            const ssize_t n = recv(reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                read += static_cast<uint64_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        readAtEnd = read;
        endUs = microsSince(start);
    });

    VncRate rate;
    vnc_rateInit(&rate);
    const std::vector<char> chunk(64 * 1024, 'r');
    uint64_t taken = 0;
    int readable = 0;
    while (microsSince(start) < RUN_US) {
        const ssize_t n = send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0)
            taken += static_cast<uint64_t>(n);
        VncRateSample sample{};
        sample.nowUs = microsSince(start);
        sample.bytesTaken = taken;
        readable += vnc_rateReadSocket(writer, &sample);
        vnc_rateNote(&rate, sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    drain.join();
    close(writer);
    close(reader);

    ASSERT_GT(readable, 0);
    ASSERT_GT(endUs, windowStartUs);
    const double actual = static_cast<double>(readAtEnd - readAtWindow) * 1e6 /
                          static_cast<double>(endUs - windowStartUs);
    const double estimate = static_cast<double>(vnc_rateBytesPerSecond(rate));
    std::printf("reader at %lld B/s: took %.0f B/s, estimate %.0f B/s\n",
                static_cast<long long>(bytesPerSecond), actual, estimate);
    EXPECT_NEAR(estimate, actual, actual * 0.25);
}

INSTANTIATE_TEST_SUITE_P(Rate, RateOverSocket, ::testing::Values(1000000, 4000000),
                         [](const ::testing::TestParamInfo<int64_t>& p) {
                             return std::to_string(p.param / 1000000) + "MBps";
                         });

// The kernel's figures of a live socket: a queue and, once bytes flowed, a
// delivery rate.
TEST(RateOverSocketReadings, QueueAndDeliveryRate)
{
    const int listener = vltest::listenLoopback(0, 1, 16 * 1024);
    ASSERT_GE(listener, 0);
    const int writer = vltest::connectLoopback(vltest::localPort(listener));
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    const std::vector<char> chunk(256 * 1024, 'q');
    const ssize_t n = send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    VncRateSample sample{};
    EXPECT_EQ(vnc_rateReadSocket(writer, &sample), 1);
    EXPECT_GT(sample.bytesQueued, 0);
    EXPECT_LE(sample.bytesQueued, n);
    EXPECT_GT(sample.deliveryRate, 0);
    close(writer);
    close(reader);

    // Not a socket: nothing known.
    const int file = open("/dev/null", O_WRONLY);
    EXPECT_EQ(vnc_rateReadSocket(file, &sample), 0);
    EXPECT_EQ(sample.bytesQueued, -1);
    EXPECT_EQ(sample.deliveryRate, -1);
    close(file);
}

// The step choice: the finest step whose bytes per frame at the area's
// change rate fit 80 % of the link; finer again only with a margin.
struct StepCase {
    const char* name;
    int32_t current;
    VncStepInput input;
    int32_t expected;
};

// A 640 x 360 video frame is about 700 KB exact in zlib; the full screen's
// about 6.4 MB.
constexpr int64_t MBPS20 = 2500000;
constexpr int64_t MBPS50 = 6250000;

const StepCase stepCases[] = {
    {"UnknownLinkExact", 0, {0, 700000, 0, 25}, 0},
    {"NoBytesExact", 2, {MBPS20, 0, 2, 25}, 0},
    {"FastLinkExact", 0, {50000000, 700000, 0, 25}, 0},
    // 20 Mbit/s: 2 MB/s for the motion; 4x4 at 5 bits needs 1.05 MB/s.
    {"VideoAt20Mbit", 0, {MBPS20, 700000, 0, 25}, 3},
    // 50 Mbit/s: 5 MB/s; 2x2 needs 3.5 MB/s.
    {"VideoAt50Mbit", 0, {MBPS50, 700000, 0, 25}, 2},
    // Measured at step 3 (42 KB): 2x2 would need 3.5 MB/s, more than 70 %
    // of the 4.4 MB/s budget at 5.5 MB/s: it stays at 3 ...
    {"FinerNeedsTheMargin", 3, {5500000, 42000, 3, 25}, 3},
    // ... while at step 2 already it stays there (3.5 fits 4.4).
    {"SameLinkKeepsTheFinerStep", 2, {5500000, 140000, 2, 25}, 2},
    // At 8 MB/s 2x2 fits with the margin: back at once, past no step between.
    {"BackAsSoonAsTheLinkAllows", 4, {8000000, 21000, 4, 25}, 2},
    // The link fell to 20 Mbit/s under a 2x2 area: coarser at once.
    {"CoarserAtOnce", 2, {MBPS20, 140000, 2, 25}, 3},
    // Fewer changes a second need fewer bytes: a 5 fps area at 20 Mbit/s.
    {"SlowChangesFiner", 0, {MBPS20, 700000, 0, 5}, 2},
    // Nothing fits: the coarsest step.
    {"NothingFitsCoarsest", 0, {1000000, 6400000, 0, 30}, VNC_REDUCE_STEPS - 1},
};

class StepChoice : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepChoice, FromTheBudget)
{
    const StepCase& c = GetParam();
    EXPECT_EQ(vnc_chooseStep(c.current, c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rate, StepChoice, ::testing::ValuesIn(stepCases),
                         [](const ::testing::TestParamInfo<StepCase>& p) {
                             return std::string(p.param.name);
                         });

// The size prediction between steps: exact to a step's figure and back.
TEST(StepChoice, BytesAtStepScaleBySteps)
{
    EXPECT_EQ(vnc_rateBytesAtStep(700000, 0, 0), 700000);
    EXPECT_EQ(vnc_rateBytesAtStep(700000, 0, 3), 42000);
    EXPECT_EQ(vnc_rateBytesAtStep(42000, 3, 0), 700000);
    EXPECT_EQ(vnc_rateBytesAtStep(42000, 3, 2), 140000);
    // Steps outside the range count as the nearest one.
    EXPECT_EQ(vnc_rateBytesAtStep(700000, -1, 99), vnc_rateBytesAtStep(700000, 0, 4));
}

}  // namespace
