// The zlib stream compressed on the worker pool: what many calls write, fed
// to one plain zlib inflate stream (as a viewer does, rectangle after
// rectangle), gives back each call's input; the bytes do not depend on the
// number of cores.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vnc/vnc_deflate_parallel.h"
#include "vnc/vnc_workers.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum Content { RANDOM, VIDEO, ZEROS };

// Random bytes; a picture of 4-byte pixels in 8 x 8 blocks with a gradient
// (repeats within and across rows, like a frame); or zeros.
Bytes makeInput(Content content, size_t length, uint32_t seed)
{
    Bytes b(length);
    std::mt19937 rng(seed);
    if (content == RANDOM) {
        for (uint8_t& v : b)
            v = static_cast<uint8_t>(rng());
    } else if (content == VIDEO) {
        const size_t width = 1920;
        for (size_t i = 0; i < length; ++i) {
            const size_t pixel = i / 4;
            const size_t x = pixel % width;
            const size_t y = pixel / width;
            const uint32_t block = static_cast<uint32_t>((x / 8) * 7919 + (y / 8) * 104729 + seed);
            b[i] = static_cast<uint8_t>((block * 2654435761u) >> (8 * (i % 3)) & 0x3F) +
                   static_cast<uint8_t>((x + y + seed) & 0x7F);
        }
    }
    return b;
}

// The viewer's side: one zlib inflate stream for the whole connection.
class Viewer {
public:
    Viewer()
    {
        memset(&zs_, 0, sizeof zs_);
        ready_ = inflateInit(&zs_) == Z_OK;
    }
    ~Viewer() { inflateEnd(&zs_); }

    // Inflates one call's output whole; false when the stream is broken or
    // the data did not come out entirely.
    bool take(const uint8_t* data, size_t length, Bytes* pOut)
    {
        if (!ready_)
            return false;
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(length);
        uint8_t chunk[65536];
        while (zs_.avail_in > 0) {
            zs_.next_out = chunk;
            zs_.avail_out = sizeof chunk;
            const int result = inflate(&zs_, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR)
                return false;
            pOut->insert(pOut->end(), chunk, chunk + (sizeof chunk - zs_.avail_out));
            if (result == Z_BUF_ERROR && zs_.avail_out != 0)
                return false;
        }
        // Output deflate flushed but inflate still holds back.
        for (;;) {
            zs_.next_out = chunk;
            zs_.avail_out = sizeof chunk;
            const int result = inflate(&zs_, Z_SYNC_FLUSH);
            pOut->insert(pOut->end(), chunk, chunk + (sizeof chunk - zs_.avail_out));
            if (result != Z_OK || zs_.avail_out != 0)
                break;
        }
        return true;
    }

private:
    z_stream zs_;
    bool ready_ = false;
};

constexpr size_t BLOCK = VNC_DEFLATE_BLOCK_BYTES;

struct Piece {
    size_t length;
    Content content;
};

// Sizes around every boundary the stream has: nothing, one byte, the
// window, a block, the least input that is cut, many blocks.
const Piece pieces[] = {
    {0, RANDOM},
    {1, RANDOM},
    {100, VIDEO},
    {0, VIDEO},
    {32767, VIDEO},
    {32768, RANDOM},
    {32769, VIDEO},
    {BLOCK - 1, VIDEO},
    {BLOCK, RANDOM},
    {BLOCK + 1, VIDEO},
    {2 * BLOCK - 1, VIDEO},
    {2 * BLOCK, VIDEO},
    {2 * BLOCK + 1, RANDOM},
    {7, ZEROS},
    {5 * BLOCK + 12345, VIDEO},
    {3 * BLOCK, ZEROS},
    {1920 * 1080 * 4, VIDEO},
    {12, VIDEO},
    {1, ZEROS},
};

struct StreamCase {
    const char* name;
    int32_t level;
    int32_t strategy;
    int32_t slots;
};

const StreamCase streamCases[] = {
    {"level1_one_slot", 1, Z_DEFAULT_STRATEGY, 1},  {"level1_four_slots", 1, Z_DEFAULT_STRATEGY, 4},
    {"level5_two_slots", 5, Z_DEFAULT_STRATEGY, 2}, {"level9_two_slots", 9, Z_DEFAULT_STRATEGY, 2},
    {"level0_two_slots", 0, Z_DEFAULT_STRATEGY, 2}, {"level1_rle_two_slots", 1, Z_RLE, 2},
};

// Every piece through one stream; returns the bytes of each call.
std::vector<Bytes> compressAll(const StreamCase& c, std::vector<Bytes>* pInputs)
{
    vnc_workersConfigure(c.slots);
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, c.level);
    stream.strategy = c.strategy;
    std::vector<Bytes> outputs;
    uint32_t seed = 1;
    for (const Piece& p : pieces) {
        Bytes input = makeInput(p.content, p.length, seed++);
        Bytes out = {0xEE};  // output is appended after what is there
        const int64_t n = vnc_deflateCompress(&stream, input.data(), input.size(), &out);
        EXPECT_EQ(n, static_cast<int64_t>(out.size()) - 1);
        EXPECT_LE(static_cast<size_t>(n), vnc_deflateBound(&stream, input.size()));
        EXPECT_EQ(out[0], 0xEE);
        out.erase(out.begin());
        outputs.push_back(std::move(out));
        pInputs->push_back(std::move(input));
    }
    vnc_deflateEnd(&stream);
    vnc_workersConfigure(0);
    return outputs;
}

class DeflateStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(DeflateStreamTest, OneInflateStreamGivesBackEveryCallsInput)
{
    std::vector<Bytes> inputs;
    const std::vector<Bytes> outputs = compressAll(GetParam(), &inputs);
    ASSERT_GE(outputs[0].size(), 2u);
    EXPECT_EQ(outputs[0][0], 0x78);
    EXPECT_EQ((outputs[0][0] * 256 + outputs[0][1]) % 31, 0) << "zlib header check bits";
    Viewer viewer;
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i << ", " << inputs[i].size() << " bytes");
        Bytes got;
        ASSERT_TRUE(viewer.take(outputs[i].data(), outputs[i].size(), &got));
        ASSERT_EQ(got.size(), inputs[i].size());
        EXPECT_TRUE(got == inputs[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(All, DeflateStreamTest, testing::ValuesIn(streamCases),
                         [](const testing::TestParamInfo<StreamCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST(DeflateStreamTest, BytesDoNotDependOnTheSlotCount)
{
    for (const StreamCase& c : {streamCases[0], streamCases[5]}) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> inputs;
        StreamCase oneSlot = c;
        oneSlot.slots = 1;
        StreamCase manySlots = c;
        manySlots.slots = VNC_WORKERS_MAX;
        EXPECT_TRUE(compressAll(oneSlot, &inputs) == compressAll(manySlots, &inputs));
    }
}

// The window carries over: between calls (the same small picture twice) and
// between the blocks of one call (a block's worth repeated), the repeat
// costs almost nothing, which only back-references into the earlier data
// can give.
TEST(DeflateStreamTest, RepeatsReferToEarlierCallsAndBlocks)
{
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, 1);
    const Bytes small = makeInput(RANDOM, 20000, 7);
    Bytes first;
    Bytes second;
    ASSERT_GT(vnc_deflateCompress(&stream, small.data(), small.size(), &first), 20000);
    ASSERT_GT(vnc_deflateCompress(&stream, small.data(), small.size(), &second), 0);
    EXPECT_LT(second.size(), 1000u);

    // Random data whose every 16 KB repeats the previous 16 KB: each block
    // starts in the middle of such a repeat.
    Bytes large = makeInput(RANDOM, 16384, 8);
    while (large.size() < 6 * BLOCK)
        large.insert(large.end(), large.end() - 16384, large.end());
    Bytes third;
    ASSERT_GT(vnc_deflateCompress(&stream, large.data(), large.size(), &third), 0);
    EXPECT_LT(third.size(), 16384u + large.size() / 50);

    Viewer viewer;
    Bytes got;
    ASSERT_TRUE(viewer.take(first.data(), first.size(), &got));
    ASSERT_TRUE(viewer.take(second.data(), second.size(), &got));
    ASSERT_TRUE(viewer.take(third.data(), third.size(), &got));
    Bytes expected = small;
    expected.insert(expected.end(), small.begin(), small.end());
    expected.insert(expected.end(), large.begin(), large.end());
    EXPECT_TRUE(got == expected);
    vnc_deflateEnd(&stream);
}

// A restarted stream sends its header again and needs nothing from before:
// a new inflate stream reads it.
TEST(DeflateStreamTest, RestartBeginsANewStream)
{
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, 6);
    const Bytes input = makeInput(VIDEO, 3 * BLOCK, 3);
    Bytes before;
    ASSERT_GT(vnc_deflateCompress(&stream, input.data(), input.size(), &before), 0);
    vnc_deflateRestart(&stream);
    Bytes after;
    ASSERT_GT(vnc_deflateCompress(&stream, input.data(), input.size(), &after), 0);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], 0x78);
    EXPECT_EQ(after[1], 0x9C);  // the header zlib itself writes for level 6
    Viewer viewer;
    Bytes got;
    ASSERT_TRUE(viewer.take(after.data(), after.size(), &got));
    EXPECT_TRUE(got == input);
    vnc_deflateEnd(&stream);
}

// Into a caller's buffer: a piece that does not fit is refused and leaves
// the stream as it was, so the caller can send the data raw and go on.
TEST(DeflateStreamTest, PieceThatDoesNotFitLeavesTheStreamAsItWas)
{
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, 5);
    const Bytes first = makeInput(VIDEO, 3 * BLOCK + 5, 11);
    const Bytes second = makeInput(RANDOM, 50000, 12);
    Bytes out(vnc_deflateBound(&stream, first.size()));
    const int64_t n =
        vnc_deflateCompressTo(&stream, first.data(), first.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    Bytes small(1000);
    EXPECT_EQ(vnc_deflateCompressTo(&stream, second.data(), second.size(), small.data(),
                                    small.size()),
              -1);
    Bytes more(vnc_deflateBound(&stream, second.size()));
    const int64_t m =
        vnc_deflateCompressTo(&stream, second.data(), second.size(), more.data(), more.size());
    ASSERT_GT(m, 0);
    out.insert(out.end(), more.begin(), more.begin() + m);

    Viewer viewer;
    Bytes got;
    ASSERT_TRUE(viewer.take(out.data(), out.size(), &got));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(got == expected);
    vnc_deflateEnd(&stream);
}

// Streams compressed from inside pool jobs (one stream a job, as an encoder
// working on several rectangles at once would) give the same bytes as on
// the loop thread.
struct NestedCompress {
    const Bytes* pInput;
    Bytes out;
    int64_t written;
};

void compressInJob(void* context, int32_t)
{
    NestedCompress& c = *static_cast<NestedCompress*>(context);
    VncDeflateStream stream{};
    vnc_deflateStart(&stream, 1);
    c.written = vnc_deflateCompress(&stream, c.pInput->data(), c.pInput->size(), &c.out);
    vnc_deflateEnd(&stream);
}

TEST(DeflateStreamTest, CallsFromInsideJobsRunOnTheirSlot)
{
    vnc_workersConfigure(2);
    const Bytes input = makeInput(VIDEO, 4 * BLOCK + 3, 21);
    NestedCompress calls[3] = {{&input, {}, -1}, {&input, {}, -1}, {&input, {}, -1}};
    const VncJob jobs[3] = {
        {compressInJob, &calls[0]}, {compressInJob, &calls[1]}, {compressInJob, &calls[2]}};
    vnc_workersRun(jobs, 3);
    NestedCompress direct = {&input, {}, -1};
    compressInJob(&direct, 0);
    ASSERT_GT(direct.written, 0);
    for (const NestedCompress& c : calls) {
        EXPECT_EQ(c.written, direct.written);
        EXPECT_TRUE(c.out == direct.out);
    }
    vnc_workersConfigure(0);
}


// A batch whose job compresses, and a direct call on another thread made
// while that job runs: each thread holds one of the pool and the stream's
// compressors when it asks for the other, unless both are taken in the same
// order.  Both calls finish and give the same bytes.
struct CrossingCalls {
    const Bytes* pInput;
    std::mutex mutex;
    std::condition_variable changed;
    bool jobRunning = false;
    bool directStarted = false;
    NestedCompress inJob{nullptr, {}, -1};
};

void compressAfterTheDirectCallStarted(void* context, int32_t slot)
{
    CrossingCalls& c = *static_cast<CrossingCalls*>(context);
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        c.jobRunning = true;
        c.changed.notify_all();
        c.changed.wait(lock, [&] { return c.directStarted; });
    }
    // Time for the direct call to take what it takes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    compressInJob(&c.inJob, slot);
}

TEST(DeflateStreamTest, CallFromAJobAndCallFromAnotherThreadBothFinish)
{
    vnc_workersConfigure(2);
    const Bytes input = makeInput(VIDEO, 4 * BLOCK + 3, 23);
    NestedCompress expected = {&input, {}, -1};
    compressInJob(&expected, 0);
    ASSERT_GT(expected.written, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CrossingCalls c;
        c.pInput = &input;
        c.inJob.pInput = &input;
        NestedCompress direct = {&input, {}, -1};
        std::atomic<int32_t> finished{0};
        std::thread batch([&] {
            const VncJob job = {compressAfterTheDirectCallStarted, &c};
            vnc_workersRun(&job, 1);  // one job: on this thread, the pool held
            ++finished;
        });
        std::thread other([&] {
            {
                std::unique_lock<std::mutex> lock(c.mutex);
                c.changed.wait(lock, [&] { return c.jobRunning; });
                c.directStarted = true;
                c.changed.notify_all();
            }
            compressInJob(&direct, 0);
            ++finished;
        });
        // Two threads that wait for each other never return: end the
        // program with a line rather than hang until the run's limit.
        for (int i = 0; i < 600 && finished.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (finished.load() < 2) {
            fprintf(stderr, "the two calls deadlocked\n");
            std::_Exit(1);
        }
        batch.join();
        other.join();
        EXPECT_EQ(c.inJob.written, expected.written);
        EXPECT_TRUE(c.inJob.out == expected.out);
        EXPECT_EQ(direct.written, expected.written);
        EXPECT_TRUE(direct.out == expected.out);
    }
    vnc_workersConfigure(0);
}

}  // namespace
