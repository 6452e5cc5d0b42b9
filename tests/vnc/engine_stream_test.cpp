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
    bool nextUpdate(Decoder& decoder, int32_t bytesPerPixel, std::vector<Rect>* rects)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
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

// The viewer's pixel for a capture pixel, from the definition of the format.
void referencePixel(const ClientPixelFormat& f, uint32_t s, uint8_t* out)
{
    const uint32_t b = s & 0xFF, g = (s >> 8) & 0xFF, r = (s >> 16) & 0xFF;
    uint32_t v = ((r * f.redMax / 255) << f.redShift) | ((g * f.greenMax / 255) << f.greenShift) |
                 ((b * f.blueMax / 255) << f.blueShift);
    const int n = f.bpp / 8;
    // Bits that no channel uses are sent as 1s.
    const uint32_t all = n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    const uint32_t used = (static_cast<uint32_t>(f.redMax) << f.redShift) |
                          (static_cast<uint32_t>(f.greenMax) << f.greenShift) |
                          (static_cast<uint32_t>(f.blueMax) << f.blueShift);
    v |= all & ~used;
    for (int i = 0; i < n; ++i) {
        const int shift = f.bigEndian ? 8 * (n - 1 - i) : 8 * i;
        out[i] = static_cast<uint8_t>(v >> shift);
    }
}

std::string referencePicture(const Source& s, int32_t vW, int32_t vH, const ClientPixelFormat& f)
{
    const int n = f.bpp / 8;
    std::string out(static_cast<size_t>(vW) * vH * n, '\0');
    for (int32_t y = 0; y < vH; ++y) {
        const int32_t sy = y * s.height / vH;
        for (int32_t x = 0; x < vW; ++x) {
            const int32_t sx = x * s.width / vW;
            referencePixel(f, s.pixels[static_cast<size_t>(sy) * s.width + sx],
                           reinterpret_cast<uint8_t*>(&out[(static_cast<size_t>(y) * vW + x) * n]));
        }
    }
    return out;
}

void applyRects(std::string& picture, int32_t vW, int bytesPerPixel, const std::vector<Rect>& rects)
{
    for (const Rect& r : rects) {
        const size_t rowBytes = static_cast<size_t>(r.width) * bytesPerPixel;
        for (uint32_t row = 0; row < r.height; ++row)
            picture.replace((static_cast<size_t>(r.y + row) * vW + r.x) * bytesPerPixel, rowBytes,
                            r.pixels, row * rowBytes, rowBytes);
    }
}

struct FormatCase {
    const char* name;
    ClientPixelFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class EngineStream : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override { resetEngine(); }
    void TearDown() override { resetEngine(); }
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
    vnc_setDisplay(src.height, src.width, 32, vH, vW);
    vnc_setHandlers(nullptr, nullptr, grabSource, 50, 0);
    attachViewer(f, true, viewer.serverSock);

    Decoder decoder;
    std::string picture(static_cast<size_t>(vW) * vH * n, '\0');
    std::vector<Rect> rects;

    // The first update after the viewer's encodings: everything.
    vncEngine.fullRefresh = 1;
    EXPECT_EQ(vnc_checkFrame(0), 1);
    vnc_sendUpdate(1);
    ASSERT_TRUE(viewer.nextUpdate(decoder, n, &rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, 6);
    applyRects(picture, vW, n, rects);
    EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));

    // Changes in source rows 150..239 (virtual rows 100..159: bands 2 and 3)
    // and in source rows 525..539 (virtual 350..359: band 7).
    struct Step {
        int32_t top, bottom, seed;
        std::vector<std::pair<uint32_t, uint32_t>> rects;
    };
    const Step steps[] = {
        {150, 240, 1, {{100, 100}}},
        {525, 540, 2, {{350, 50}}},
        {0, 600, 3, {{0, 400}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seed);
        Source changed = src;
        paintDesktop(changed, step.seed);
        for (int32_t y = step.top; y < step.bottom; ++y)
            for (int32_t x = 0; x < src.width; ++x)
                src.at(x, y) = changed.at(x, y);
        vnc_checkFrame(0);
        vnc_sendUpdate(1);
        ASSERT_NE(vncEngine.connection, nullptr);
        ASSERT_TRUE(viewer.nextUpdate(decoder, n, &rects));
        ASSERT_EQ(rects.size(), step.rects.size());
        for (size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].encoding, 6);
            EXPECT_EQ(rects[i].y, step.rects[i].first);
            EXPECT_EQ(rects[i].height, step.rects[i].second);
        }
        applyRects(picture, vW, n, rects);
        EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));
    }

    // Two runs in one update: two rectangles on the same stream.
    for (int32_t y : {10, 300})
        for (int32_t x = 0; x < 40; ++x)
            src.at(x, y) ^= 0x00FFFFFF;
    vnc_checkFrame(0);
    vnc_sendUpdate(1);
    ASSERT_TRUE(viewer.nextUpdate(decoder, n, &rects));
    ASSERT_EQ(rects.size(), 2u);
    applyRects(picture, vW, n, rects);
    EXPECT_TRUE(picture == referencePicture(src, vW, vH, f));
    EXPECT_EQ(viewer.pendingBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EngineStream,
    testing::Values(FormatCase{"capture_layout", captureLayout()}, FormatCase{"red_shift_0", redShift0()},
                    FormatCase{"rgb888_big_endian", makeFormat(32, 1, 255, 255, 255, 16, 8, 0)},
                    FormatCase{"rgb565", rgb565()},
                    FormatCase{"rgb565_big_endian", makeFormat(16, 1, 31, 63, 31, 11, 5, 0)},
                    FormatCase{"bgr233", bgr233()}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Noise does not compress: the stream's output for a whole large frame is
// larger than its input, and must still fit the send buffer (the sanitizers
// watch every write) and inflate to the frame, update after update.
TEST(EngineStreamLarge, IncompressibleFullFramesAtTheLargestSize)
{
    resetEngine();
    recordSends();
    const int32_t vW = 3840, vH = 2160;
    Source& src = source();
    src.resize(vW, vH);
    vnc_setDisplay(vH, vW, 32, vH, vW);
    vnc_setHandlers(nullptr, nullptr, grabSource, 50, 0);
    // 565 uses every bit of its pixels, so random pixels stay incompressible
    // (a 32-bit viewer's fourth byte is always 0xFF).
    attachViewer(rgb565(), true);

    std::mt19937 random(7);
    Decoder decoder;
    for (int update = 0; update < 2; ++update) {
        for (uint32_t& p : src.pixels)
            p = random();
        sendLog().bytes.clear();
        vnc_checkFrame(update == 0 ? 1 : 0);
        vnc_sendUpdate(1);
        std::vector<Rect> rects;
        ASSERT_EQ(decoder.parseUpdate(sendLog().bytes, 0, 2, &rects),
                  static_cast<long>(sendLog().bytes.size()));
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].encoding, 6);
        EXPECT_GT(sendLog().bytes.size(), static_cast<size_t>(vncEngine.fbSize));
        const std::string expected = referencePicture(src, vW, vH, rgb565());
        EXPECT_TRUE(rects[0].pixels.size() == expected.size() &&
                    0 == memcmp(rects[0].pixels.data(), expected.data(), expected.size()));
    }
    resetEngine();
}

}  // namespace

namespace {

// With the real vl_sendData: a viewer that went away, and one that stops
// reading, both end the connection instead of leaving the thread stuck or
// the viewer inside half a message.
class EngineStreamViewerGone : public testing::Test {
protected:
    void SetUp() override
    {
        resetEngine();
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
        vnc_setDisplay(480, 640, 32, 480, 640);
        vnc_setHandlers(nullptr, nullptr, grabSource, 50, 0);
        attachViewer(captureLayout(), true, fds[0]);
        vnc_checkFrame(1);
    }
    void TearDown() override
    {
        pVlServerCleint = saved;
        if (table.cliSock[0] >= 0)
            close(table.cliSock[0]);
        close(fds[1]);
        resetEngine();
    }

    int fds[2] = {-1, -1};
    ServerPortTable table{};
    ServerPortTable* saved = nullptr;
};

TEST_F(EngineStreamViewerGone, ClosedViewerIsDropped)
{
    close(fds[1]);
    fds[1] = open("/dev/null", O_RDONLY);
    VlLogCapture log;
    vnc_sendUpdate(1);
    EXPECT_EQ(vncEngine.connection, nullptr);
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_NE(log.text().find("Viewer dropped: update could not be completed\n"), std::string::npos);
}

TEST_F(EngineStreamViewerGone, ViewerThatStopsReadingIsDroppedAfterAboutFiveSeconds)
{
    VlLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    vnc_sendUpdate(1);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(vncEngine.connection, nullptr);
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_EQ(vncEngine.zlibReady, 0);
    EXPECT_GE(seconds, 4.0);
    EXPECT_NE(log.text().find("Viewer dropped: update could not be completed\n"), std::string::npos);
}

}  // namespace
