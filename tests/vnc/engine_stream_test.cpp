// End to end through the engine core: frame checks and updates sent with the
// real vl_sendData over a socketpair, inflated on one stream by a client-side
// decoder, and the viewer's picture compared with the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/vl_log.h"
#include <mutex>
#include <random>
#include <thread>

#include "engine_test_util.h"
#include "tests/vnc/session_view.h"

using enginetest::viewerOf;


using namespace enginetest;

namespace {

// The viewer's end of the socketpair: a thread drains it into a buffer so
// that the engine's blocking sends never wait on the test thread.
class SocketViewer {
public:
    SocketViewer()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        serverSock = fds[0];
        peer_ = fds[1];
        fcntl(serverSock, F_SETFL, fcntl(serverSock, F_GETFL) | O_NONBLOCK);
        reader_ = std::thread([this] {
            char chunk[65536];
            for (;;) {
                ssize_t n = read(peer_, chunk, sizeof(chunk));
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(chunk, static_cast<size_t>(n));
            }
        });
    }
    ~SocketViewer()
    {
        if (serverSock >= 0)
            shutdown(serverSock, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (serverSock >= 0)
            close(serverSock);
        if (peer_ >= 0)
            close(peer_);
    }

    // Waits (up to 10 s) for one whole update and decodes it.
    bool nextUpdate(VncEngine& e, Decoder& decoder, int32_t bytesPerPixel, std::vector<Rect>* rects)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // The engine writes what the socket takes; the rest when asked.
            if (vnc_outputPending(viewerOf(e)))
                vnc_flushOutput(e, viewerOf(e));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (bytes_.size() > used_) {
                    long n = decoder.parseUpdate(bytes_, used_, bytesPerPixel, rects);
                    if (n < 0)
                        return false;
                    if (n > 0) {
                        used_ += static_cast<size_t>(n);
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    size_t pendingBytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size() - used_;
    }

    int serverSock = -1;

private:
    int peer_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string bytes_;
    size_t used_ = 0;
};

struct FormatCase {
    const char* name;
    ClientPixelFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class EngineStream : public testing::TestWithParam<FormatCase> {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override { resetEngine(e); }
    void TearDown() override { resetEngine(e); }
};

TEST_P(EngineStream, SeveralUpdatesOnOneStreamRebuildTheSourcePicture)
{
    const ClientPixelFormat f = GetParam().format;
    const int n = f.bpp / 8;
    const int32_t vW = 600, vH = 400;
    Source& src = source();
    src.resize(800, 600);
    paintDesktop(src, 0);

    SocketViewer viewer;
    ASSERT_GE(viewer.serverSock, 0);
    vnc_setDisplay(e, src.height, src.width, 32, vH, vW);
    vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
    attachViewer(e, f, true, viewer.serverSock);

    Decoder decoder;
    std::string picture(static_cast<size_t>(vW) * vH * n, '\0');
    std::vector<Rect> rects;

    // The first update after the viewer's encodings: everything.
    viewerOf(e).fullRefresh = 1;
    EXPECT_EQ(vnc_checkFrame(e, viewerOf(e), 0), 1);
    enginetest::sendRequested(e, 1);
    ASSERT_TRUE(viewer.nextUpdate(e, decoder, n, &rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, 6);
    applyRects(picture, vW, n, rects);
    EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));

    // Changes in source rows 150..239 (virtual rows 100..159: bands 2 and 3)
    // and in source rows 525..539 (virtual 350..359: band 7): each update
    // carries the changed rows of its run of bands.
    struct Step {
        int32_t top, bottom, seed;
        std::vector<std::pair<uint32_t, uint32_t>> rects;
    };
    const Step steps[] = {
        {150, 240, 1, {{100, 60}}},
        {525, 540, 2, {{350, 10}}},
        {0, 600, 3, {{0, 400}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seed);
        Source changed = src;
        paintDesktop(changed, step.seed);
        for (int32_t y = step.top; y < step.bottom; ++y)
            for (int32_t x = 0; x < src.width; ++x)
                src.at(x, y) = changed.at(x, y);
        vnc_checkFrame(e, viewerOf(e), 0);
        enginetest::sendRequested(e, 1);
        ASSERT_NE(viewerOf(e).connection, nullptr);
        ASSERT_TRUE(viewer.nextUpdate(e, decoder, n, &rects));
        ASSERT_EQ(rects.size(), step.rects.size());
        for (size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].encoding, 6);
            EXPECT_EQ(rects[i].y, step.rects[i].first);
            EXPECT_EQ(rects[i].height, step.rects[i].second);
        }
        applyRects(picture, vW, n, rects);
        EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));
    }

    // Two runs in one update: two rectangles on the same stream, each only
    // as wide as the tiles of 16 columns that changed (source columns 0..39
    // are virtual columns 0..29).
    for (int32_t y : {10, 300})
        for (int32_t x = 0; x < 40; ++x)
            src.at(x, y) ^= 0x00FFFFFF;
    vnc_checkFrame(e, viewerOf(e), 0);
    enginetest::sendRequested(e, 1);
    ASSERT_TRUE(viewer.nextUpdate(e, decoder, n, &rects));
    ASSERT_EQ(rects.size(), 2u);
    for (const Rect& r : rects) {
        EXPECT_EQ(r.x, 0u);
        EXPECT_EQ(r.width, 32u);
        EXPECT_EQ(r.height, 1u);
    }
    applyRects(picture, vW, n, rects);
    EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));
    EXPECT_EQ(viewer.pendingBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EngineStream,
    testing::Values(FormatCase{"capture_layout", captureLayout()},
                    FormatCase{"red_shift_0", redShift0()},
                    FormatCase{"rgb888_big_endian", makeFormat(32, 1, 255, 255, 255, 16, 8, 0)},
                    FormatCase{"rgb565", rgb565()},
                    FormatCase{"rgb565_big_endian", makeFormat(16, 1, 31, 63, 31, 11, 5, 0)},
                    FormatCase{"bgr233", bgr233()}),
    [](const testing::TestParamInfo<FormatCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

// Noise does not compress: the stream's output for a whole large frame is
// larger than its input, and must still fit the send buffer (the sanitizers
// watch every write) and inflate to the frame, update after update.
TEST(EngineStreamLarge, IncompressibleFullFramesAtTheLargestSize)
{
    VncEngine e{};
    resetEngine(e);
    recordSends();
    const int32_t vW = 3840, vH = 2160;
    Source& src = source();
    src.resize(vW, vH);
    vnc_setDisplay(e, vH, vW, 32, vH, vW);
    vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
    // 565 uses every bit of its pixels, so random pixels stay incompressible
    // (a 32-bit viewer's fourth byte is always 0xFF).
    attachViewer(e, rgb565(), true);

    std::mt19937 random(7);
    Decoder decoder;
    for (int update = 0; update < 2; ++update) {
        for (uint32_t& p : src.pixels)
            p = random();
        sendLog().bytes.clear();
        vnc_checkFrame(e, viewerOf(e), update == 0 ? 1 : 0);
        enginetest::sendRequested(e, 1);
        std::vector<Rect> rects;
        ASSERT_EQ(decoder.parseUpdate(sendLog().bytes, 0, 2, &rects),
                  static_cast<long>(sendLog().bytes.size()));
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].encoding, 6);
        EXPECT_GT(sendLog().bytes.size(), static_cast<size_t>(viewerOf(e).fbSize));
        const std::string expected = referencePicture(src, vW, vH, rgb565());
        EXPECT_TRUE(rects[0].pixels.size() == expected.size() &&
                    0 == memcmp(rects[0].pixels.data(), expected.data(), expected.size()));
    }
    resetEngine(e);
}

}  // namespace

namespace {

// With a real socket: a viewer that went away ends the connection at once;
// one that stops reading leaves its update queued without holding the
// caller, and is let go when it has taken nothing for ten seconds.
class EngineStreamViewerGone : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override
    {
        resetEngine(e);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        for (int i = 0; i < VL_MAX_PORTS; ++i) {
            table.srvSock[i] = -1;
            table.cliSock[i] = -1;
        }
        table.cliSock[0] = fds[0];
        saved = pVlServerCleint;
        pVlServerCleint = &table;
        source().resize(640, 480);
        std::mt19937 random(3);
        for (uint32_t& p : source().pixels)
            p = random();  // incompressible: more than the socket buffers hold
        vnc_setDisplay(e, 480, 640, 32, 480, 640);
        vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
        attachViewer(e, captureLayout(), true, fds[0]);
        vnc_checkFrame(e, viewerOf(e), 1);
    }
    void TearDown() override
    {
        pVlServerCleint = saved;
        if (table.cliSock[0] >= 0)
            close(table.cliSock[0]);
        close(fds[1]);
        resetEngine(e);
    }

    int fds[2] = {-1, -1};
    ServerPortTable table{};
    ServerPortTable* saved = nullptr;
};

TEST_F(EngineStreamViewerGone, ClosedViewerIsDroppedWithOneLine)
{
    close(fds[1]);
    fds[1] = open("/dev/null", O_RDONLY);
    VlLogCapture log;
    const int sock = table.cliSock[0];
    enginetest::sendRequested(e, 1);
    EXPECT_EQ(viewerOf(e).connection, nullptr);
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_EQ(log.text(),
              "Viewer " + std::to_string(sock) + " closed the connection during an update\n");
}

uint32_t fakeNow = 0;
uint32_t fakeClock() { return fakeNow; }

TEST_F(EngineStreamViewerGone, ViewerThatStopsReadingIsLeftBehindThenDroppedAfterTenSeconds)
{
    vl_setClock(fakeClock);
    fakeNow = 5000;
    VlLogCapture log;
    const int sock = table.cliSock[0];
    // The call returns with the update queued: nothing waits on the viewer.
    enginetest::sendRequested(e, 1);
    EXPECT_NE(viewerOf(e).connection, nullptr);
    EXPECT_TRUE(vnc_outputPending(viewerOf(e)));
    EXPECT_EQ(vl_watchEvents(sock), POLLOUT) << "the loop waits for room to write";
    EXPECT_EQ(vnc_flushOutput(e, viewerOf(e)), 0);

    fakeNow += 10000;
    EXPECT_EQ(vnc_checkStall(e, viewerOf(e)), 1);
    EXPECT_EQ(viewerOf(e).connection, nullptr);
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_EQ(viewerOf(e).zlibReady, 0);
    EXPECT_EQ(log.text(),
              "Viewer " + std::to_string(sock) + " dropped: it took no data for 10000 ms\n");
}

}  // namespace
