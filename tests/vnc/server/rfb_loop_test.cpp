// The server as vnc_serverMain starts it, driven by the real service loop
// over loopback: a newcomer replacing the viewer or being refused, the idle
// drop, TCP_NODELAY on viewer sockets, and shutdown releasing everything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/support/loopback.h"
#include "tests/vnc/server/server_start_support.h"
#include "tests/vnc/server/server_test_support.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"

using enginetest::servedViewer;


namespace {

// Blue follows the column, green the row, red is fixed; the fourth byte is
// not colour.
std::vector<uint8_t> makeCapture()
{
    std::vector<uint8_t> pixels(static_cast<size_t>(640) * 480 * 4);
    for (size_t y = 0; y < 480; ++y) {
        for (size_t x = 0; x < 640; ++x) {
            uint8_t* p = pixels.data() + (y * 640 + x) * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 0x80;
            p[3] = 0x20;
        }
    }
    return pixels;
}

std::vector<uint8_t> captureBuffer = makeCapture();

}  // namespace

void capture_getSize(int32_t* widthOut, int32_t* heightOut)
{
    *widthOut = 640;
    *heightOut = 480;
}

uint8_t* capture_grab() { return captureBuffer.data(); }

namespace {

uint32_t fakeNow = 0;
// Every reading is 50 ms later: each loop iteration delivers one tick.
uint32_t steppingClock() { return fakeNow += 50; }

class RfbLoopTest : public testing::Test {
protected:
    void SetUp() override { vl_setClock(steppingClock); }

    void TearDown() override
    {
        for (int fd : clients) {
            close(fd);
        }
        if (pVncAppData != nullptr) {
            vnc_serverShutdown();
        }
        vl_setClock(nullptr);
    }

    void startServer(std::vector<std::string> options)
    {
        std::vector<std::string> words = {"-m", "0", "-s", "480x640"};
        words.insert(words.end(), options.begin(), options.end());
        port = test_startServer(words);
        ASSERT_NE(port, 0);
    }

    int connectViewer()
    {
        int fd = vltest::connectLoopback(port);
        EXPECT_GE(fd, 0);
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
        return fd;
    }

    // Runs loop iterations until done() holds (at most maxIterations).
    bool pumpUntil(const std::function<bool()>& done, int maxIterations = 100)
    {
        for (int i = 0; i < maxIterations; ++i) {
            if (done()) {
                return true;
            }
            vl_serverRun(0);
        }
        return done();
    }

    // Reads length bytes from a viewer while the loop runs; empty on failure.
    std::string read(int fd, size_t length)
    {
        std::string data;
        pumpUntil([&] { return test_recvAvailable(fd, &data, length); });
        return data;
    }

    // Whether the server closed the viewer's connection (pumping meanwhile).
    bool closedByServer(int fd)
    {
        // Updates sent before the close are read and dropped.
        return pumpUntil([&] { return test_drainShowsClose(fd); });
    }

    // Version 3.8, security None and ClientInit, up to ServerInit.
    void handshake(int fd)
    {
        EXPECT_EQ(read(fd, 12), "RFB 003.008\n");
        test_send(fd, "RFB 003.008\n");
        EXPECT_EQ(read(fd, 2), bytes({1, 1}));
        test_send(fd, bytes({1}));
        EXPECT_EQ(read(fd, 4), bytes({0, 0, 0, 0}));
        test_send(fd, bytes({1}));
        EXPECT_EQ(read(fd, 37).size(), 37u);
    }

    // A viewer through ServerInit that has sent its pixel format, zlib and a
    // first request.
    int requestingViewer()
    {
        int fd = connectViewer();
        handshake(fd);
        test_send(fd, msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0) +
                          msgSetEncodings({6}) + msgUpdateRequest(0, 0, 0, 640, 480));
        return fd;
    }

    // The same viewer once the server has taken its request.
    int runningViewer()
    {
        int fd = requestingViewer();
        EXPECT_TRUE(pumpUntil([] {
            return servedViewer(vncEngine).connection != nullptr &&
                   servedViewer(vncEngine).connection->state == 5;
        }));
        return fd;
    }

    VlLogCapture log;
    uint16_t port = 0;
    std::vector<int> clients;
};

// Updates leave without waiting for acknowledgements, and little of one
// waits unsent in the kernel: the next is made from the newest picture as
// the last really leaves.
TEST_F(RfbLoopTest, ViewerSocketHasNoDelayAndASmallUnsentMark)
{
    startServer({});
    int viewer = connectViewer();
    ASSERT_EQ(read(viewer, 12), "RFB 003.008\n");
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(pVlServerCleint->cliSock[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &length),
              0);
    EXPECT_NE(noDelay, 0);
    int lowWater = 0;
    length = sizeof lowWater;
    ASSERT_EQ(getsockopt(pVlServerCleint->cliSock[0], IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater,
                         &length),
              0);
    EXPECT_GT(lowWater, 0);
    EXPECT_LE(lowWater, 64 * 1024);
}

// No SetPixelFormat: the update comes in the format ServerInit announced
// (32 bits, red at shift 0, green 8, blue 16, least significant byte first).
TEST_F(RfbLoopTest, ViewerWithoutPixelFormatGetsTheAnnouncedFormat)
{
    startServer({});
    int fd = connectViewer();
    ASSERT_EQ(read(fd, 12), "RFB 003.008\n");
    test_send(fd, "RFB 003.008\n");
    ASSERT_EQ(read(fd, 2), bytes({1, 1}));
    test_send(fd, bytes({1}));
    ASSERT_EQ(read(fd, 4), bytes({0, 0, 0, 0}));
    test_send(fd, bytes({1}));
    std::string serverInit = read(fd, 37);
    ASSERT_EQ(serverInit.substr(0, 17), bytes({0x02, 0x80, 0x01, 0xE0, 32, 32, 0, 0xFF, 0, 0xFF, 0,
                                               0xFF, 0, 0xFF, 0, 8, 16}));
    test_send(fd, msgSetEncodings({0}) + msgUpdateRequest(0, 0, 0, 640, 480));

    // The forced first update: every band, one raw rectangle.
    std::string header = read(fd, 4 + 12);
    ASSERT_EQ(header, bytes({0, 0, 0, 1, 0, 0, 0, 0}) + be16(640) + be16(480) + be32(0));
    std::string pixels = read(fd, static_cast<size_t>(640) * 480 * 4);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(640) * 480 * 4);
    size_t wrong = 0;
    for (size_t y = 0; y < 480; ++y) {
        for (size_t x = 0; x < 640; ++x) {
            // The fourth byte carries no colour and is sent as 0xFF.
            const std::string expected =
                bytes({0x80, static_cast<int>(y & 0xff), static_cast<int>(x & 0xff), 0xFF});
            wrong += pixels.compare((y * 640 + x) * 4, 4, expected) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first pixel bytes: " << testing::PrintToString(pixels.substr(0, 8));
}

// A newcomer ends nobody until its handshake is complete (ClientInit read):
// a port probe, a health check or a viewer that gives up half-way leaves the
// viewer served.  One that completes it replaces the viewer, with a line
// saying so.  The same holds through the peer filter (the receiver's
// address allowed).
struct NewcomerCase {
    const char* name;
    int stage;      // handshake steps the newcomer sends: 0 none .. 3 up to ClientInit
    bool filtered;  // a peer filter allows only 127.0.0.1, as during a mirror run
};

void PrintTo(const NewcomerCase& c, std::ostream* os) { *os << c.name; }

class RfbNewcomerTest : public RfbLoopTest, public testing::WithParamInterface<NewcomerCase> {
protected:
    void TearDown() override
    {
        vl_setPeerFilter(port, 0);
        RfbLoopTest::TearDown();
    }
};

TEST_P(RfbNewcomerTest, NewcomerEndsNobodyBeforeItsClientInit)
{
    const NewcomerCase& c = GetParam();
    startServer({});
    if (c.filtered) {
        ASSERT_EQ(vl_setPeerFilter(port, 0x7f000001), 1);
    }
    const int first = runningViewer();
    const int32_t firstServed = servedViewer(vncEngine).clientSock;
    const int second = connectViewer();
    EXPECT_EQ(read(second, 12), "RFB 003.008\n");
    if (c.stage >= 1) {
        test_send(second, "RFB 003.008\n");
        EXPECT_EQ(read(second, 2), bytes({1, 1}));
    }
    if (c.stage >= 2) {
        test_send(second, bytes({1}));
        EXPECT_EQ(read(second, 4), bytes({0, 0, 0, 0}));
    }
    if (c.stage < 3) {
        EXPECT_FALSE(closedByServer(first));
        shutdown(second, SHUT_RDWR);  // the newcomer gives up
        EXPECT_FALSE(closedByServer(first));
        EXPECT_EQ(servedViewer(vncEngine).clientSock, firstServed);
        ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
        EXPECT_EQ(servedViewer(vncEngine).connection->state, 5);
        EXPECT_EQ(log.text().find("replaced"), std::string::npos);
        // The first viewer still gets what it asks for.
        test_send(first, msgUpdateRequest(0, 0, 0, 16, 16));
        EXPECT_EQ(read(first, 4).substr(0, 1), bytes({0}));
        return;
    }
    test_send(second, bytes({1}));
    EXPECT_EQ(read(second, 37).size(), 37u);
    EXPECT_TRUE(closedByServer(first));
    const std::string line = "Viewer " + std::to_string(firstServed) + " replaced by viewer ";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).connection->state, 4);
    EXPECT_NE(servedViewer(vncEngine).clientSock, firstServed);
    EXPECT_EQ(servedViewer(vncEngine).vFrame, nullptr) << "the buffers were released";
    EXPECT_EQ(servedViewer(vncEngine).zlibIn, nullptr);
    // The newcomer is the viewer now.
    test_send(second, msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0) +
                          msgUpdateRequest(0, 0, 0, 640, 480));
    EXPECT_EQ(read(second, 4 + 12).substr(0, 1), bytes({0}));
}

const NewcomerCase newcomerCases[] = {
    {"port_probe", 0, false},
    {"version_only", 1, false},
    {"before_client_init", 2, false},
    {"whole_handshake", 3, false},
    {"port_probe_from_the_allowed_address", 0, true},
    {"whole_handshake_from_the_allowed_address", 3, true},
};

INSTANTIATE_TEST_SUITE_P(Newcomers, RfbNewcomerTest, testing::ValuesIn(newcomerCases),
                         [](const testing::TestParamInfo<NewcomerCase>& param) {
                             return std::string(param.param.name);
                         });

// A newcomer that never finishes is closed at the handshake limit; the
// viewer goes on.
TEST_F(RfbLoopTest, NewcomerThatNeverFinishesIsClosedAtTheHandshakeLimit)
{
    startServer({});
    const int first = runningViewer();
    const int32_t firstServed = servedViewer(vncEngine).clientSock;
    const int second = connectViewer();
    EXPECT_EQ(read(second, 12), "RFB 003.008\n");
    EXPECT_TRUE(closedByServer(second) || closedByServer(second) || closedByServer(second));
    EXPECT_NE(log.text().find("dropped: no handshake within"), std::string::npos);
    EXPECT_FALSE(closedByServer(first));
    EXPECT_EQ(servedViewer(vncEngine).clientSock, firstServed);
}

TEST_F(RfbLoopTest, NewcomerIsRefusedWithIdleLimit)
{
    startServer({"-w", "5"});
    int first = runningViewer();
    int second = connectViewer();
    EXPECT_TRUE(closedByServer(second));
    EXPECT_NE(log.text().find("reject client 127.0.0.1"), std::string::npos);
    ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).connection->state, 5);
    EXPECT_NE(servedViewer(vncEngine).vFrame, nullptr);
    // The first viewer is still served.
    test_send(first, msgPointerEvent(0, 320, 240));
    EXPECT_TRUE(pumpUntil([] { return servedViewer(vncEngine).pointerX == 320; }));
}

// Sends fail once the handshake (3.8: version, security types and result,
// ServerInit) has gone through.
size_t handshakeLeft = 0;
int32_t failingSend(int32_t sock, const void* buffer, int32_t length, int32_t)
{
    if (handshakeLeft > 0) {
        const size_t piece = std::min(handshakeLeft, static_cast<size_t>(length));
        const ssize_t sent = send(sock, buffer, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        handshakeLeft -= sent > 0 ? static_cast<size_t>(sent) : 0;
        return static_cast<int32_t>(sent);
    }
    errno = EIO;
    return -1;
}

// An update that fails inside the tick ends the connection; the loop then
// takes the next viewer, whose zlib data form a new stream.
TEST_F(RfbLoopTest, ViewerDroppedByAFailedUpdateIsFollowedByAFreshOne)
{
    startServer({});
    handshakeLeft = 12 + 2 + 4 + 37;
    VncSendFunction previous = vnc_setSendFunction(failingSend);
    int first = requestingViewer();
    EXPECT_TRUE(closedByServer(first));
    vnc_setSendFunction(previous);
    EXPECT_NE(log.text().find("Error in send fame data -1\n"
                              "Viewer dropped: update could not be completed\n"),
              std::string::npos);
    EXPECT_EQ(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_EQ(servedViewer(vncEngine).zlibReady, 0);

    int second = runningViewer();
    std::string header = read(second, 4 + 12 + 4);
    ASSERT_EQ(header.substr(0, 16),
              bytes({0, 0, 0, 1, 0, 0, 0, 0}) + be16(640) + be16(480) + be32(6));
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(header[16])) << 24) |
                          (static_cast<size_t>(static_cast<uint8_t>(header[17])) << 16) |
                          (static_cast<size_t>(static_cast<uint8_t>(header[18])) << 8) |
                          static_cast<uint8_t>(header[19]);
    std::string data = read(second, length);
    ASSERT_EQ(data.size(), length);
    std::vector<uint8_t> pixels(captureBuffer.size());
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = pixels.data();
    zs.avail_out = static_cast<uInt>(pixels.size());
    EXPECT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK) << "the data begin a new zlib stream";
    EXPECT_EQ(zs.avail_out, 0u);
    inflateEnd(&zs);
    std::vector<uint8_t> expected = captureBuffer;
    for (size_t i = 3; i < expected.size(); i += 4) {
        expected[i] = 0xFF;  // the fourth byte of each pixel, sent as 1s
    }
    EXPECT_TRUE(pixels == expected);
}

TEST_F(RfbLoopTest, ShutdownWithIdleLimitReleasesRecordStreamAndBuffers)
{
    startServer({"-w", "5"});
    runningViewer();
    pumpUntil([] { return servedViewer(vncEngine).zlibReady != 0; },
              20);  // the first update's stream
    vnc_serverShutdown();
    EXPECT_EQ(pVncAppData, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).zlibReady, 0);
    EXPECT_EQ(servedViewer(vncEngine).vFrame, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).sendBuf, nullptr);
    EXPECT_EQ(vncEngine.screen.prevFrame, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).zlibIn, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).colourTable, nullptr);
}

TEST_F(RfbLoopTest, RestartReopensThePortAndReleasesBuffers)
{
    startServer({});
    int viewer = runningViewer();
    EXPECT_GE(vnc_serverRestart(), 0);
    EXPECT_TRUE(closedByServer(viewer));
    EXPECT_EQ(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).vFrame, nullptr);
    EXPECT_EQ(pVlServerCleint->handler[0], &vnc_portHandler);
}

}  // namespace

namespace {

// A clock the test moves by hand.
uint32_t manualNow = 1000;
uint32_t manualClock() { return manualNow; }

class RfbSlowViewerTest : public RfbLoopTest {
protected:
    void SetUp() override
    {
        manualNow = 1000;
        vl_setClock(manualClock);
    }

    // One loop iteration per call, each a tick later.
    void pass()
    {
        manualNow += 50;
        vl_serverRun(0);
    }

    // A viewer with a tiny receive window that asks for raw 32-bit updates
    // (the whole 640 x 480 picture is 1.2 MB) and then stops reading.
    int stuckViewer()
    {
        const int fd = test_connectSmallWindow(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        handshake(fd);
        // Small buffers on the server's side too, so that loopback's large
        // ones cannot take the whole update.
        int small = 4096;
        setsockopt(pVlServerCleint->cliSock[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        test_send(fd, msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0) +
                          msgUpdateRequest(0, 0, 0, 640, 480));
        return fd;
    }
};

// The update waits in the queue while the loop goes on: the pass returns
// with the viewer still connected, a newcomer is dealt with at once, and
// only ten seconds without a byte taken end the viewer, with its line.
TEST_F(RfbSlowViewerTest, ViewerThatStopsReadingDoesNotHoldTheLoop)
{
    startServer({"-w", "5"});
    stuckViewer();
    for (int i = 0; i < 20 && !vnc_outputPending(servedViewer(vncEngine)); ++i) {
        pass();
    }
    ASSERT_TRUE(vnc_outputPending(servedViewer(vncEngine)));
    ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
    const int stuckSock = pVlServerCleint->cliSock[0];
    EXPECT_EQ(vl_watchEvents(stuckSock), POLLOUT) << "the loop waits for room to write";

    // With an idle limit the newcomer is refused, at once.
    const int newcomer = connectViewer();
    EXPECT_TRUE(pumpUntil(
        [&] {
            char byte;
            return recv(newcomer, &byte, 1, 0) == 0;
        },
        5));
    EXPECT_EQ(pVlServerCleint->cliSock[0], stuckSock);

    manualNow += 9000;
    pass();
    EXPECT_EQ(pVlServerCleint->cliSock[0], stuckSock);
    EXPECT_EQ(log.text().find("took no data"), std::string::npos);
    manualNow += 1000;
    pass();
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_EQ(servedViewer(vncEngine).connection, nullptr);
    EXPECT_NE(
        log.text().find("Viewer " + std::to_string(stuckSock) + " dropped: it took no data for "),
        std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("Viewer dropped: update could not be completed"), std::string::npos);
}

// A legal SetEncodings of 65535 entries (262 KB) and a request behind it:
// each pass reads what the socket holds, so the update comes within a few
// passes, not after hundreds of 1024-byte reads.
TEST_F(RfbSlowViewerTest, LongSetEncodingsIsReadInAFewPasses)
{
    startServer({});
    const int fd = connectViewer();
    handshake(fd);

    std::vector<int32_t> encodings(65535, -239);  // a pseudo-encoding, ignored
    encodings.back() = 6;
    const std::string message = msgSetPixelFormat(8, 8, 0, 1, 7, 7, 3, 0, 3, 6) +
                                msgSetEncodings(encodings) + msgUpdateRequest(0, 0, 0, 640, 480);
    ASSERT_GT(message.size(), 262000u);
    // The kernel does not hold all of it at once: a thread sends while the
    // loop reads.
    std::thread sender([&] {
        size_t sent = 0;
        while (sent < message.size()) {
            pollfd room = {fd, POLLOUT, 0};
            if (poll(&room, 1, 5000) != 1) {
                return;
            }
            const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                return;
            }
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
    });
    std::string header;
    int passes = 0;
    for (; passes < 40 && header.size() < 4; ++passes) {
        pass();
        char buffer[4];
        const ssize_t n = recv(fd, buffer, 4 - header.size(), 0);
        if (n > 0) {
            header.append(buffer, static_cast<size_t>(n));
        }
    }
    sender.join();
    EXPECT_EQ(header.substr(0, 2), bytes({0, 0})) << "no update after " << passes << " passes";
    EXPECT_LT(passes, 40);
    EXPECT_TRUE(servedViewer(vncEngine).useZlib);
}

}  // namespace

namespace {

// -w 1: a viewer that sends nothing for one minute of the clock is dropped
// then, however few ticks the loop made meanwhile; any byte restarts the
// minute; the next viewer starts afresh.
TEST_F(RfbSlowViewerTest, IdleLimitIsTimedOnTheClockNotCountedInTicks)
{
    startServer({"-w", "1"});
    const int first = runningViewer();  // its last byte: now
    // The viewer takes its first update (reading is no byte heard), so that
    // only its silence can end it.
    EXPECT_TRUE(pumpUntil([first] {
        char buffer[65536];
        while (recv(first, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        return !vnc_outputPending(servedViewer(vncEngine));
    }));
    manualNow += 59000;
    pass();
    ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
    servedViewer(vncEngine).pointerX = 0;
    test_send(first, msgPointerEvent(0, 10, 10));
    EXPECT_TRUE(pumpUntil([] { return servedViewer(vncEngine).pointerX == 10; }));
    const uint32_t heard = manualNow;
    manualNow = heard + 60000 - 100;  // the pass adds 50
    pass();
    ASSERT_NE(servedViewer(vncEngine).connection, nullptr);
    const int firstSock = pVlServerCleint->cliSock[0];
    manualNow = heard + 60000;
    pass();
    EXPECT_NE(log.text().find("Viewer " + std::to_string(firstSock) + " dropped: idle for "),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(closedByServer(first));
    EXPECT_EQ(servedViewer(vncEngine).connection, nullptr);
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_EQ(servedViewer(vncEngine).vFrame, nullptr);
    EXPECT_EQ(servedViewer(vncEngine).zlibReady, 0);
    const int second = connectViewer();
    EXPECT_EQ(read(second, 12), "RFB 003.008\n");
}

// A client that connects and says nothing cannot keep the only slot: ten
// seconds after the version it is closed with one line, and a newcomer
// (refused while it held the slot, as the idle limit asks) gets in.
TEST_F(RfbSlowViewerTest, HandshakeNotFinishedInTenSecondsIsClosed)
{
    startServer({"-w", "5"});
    const int silent = connectViewer();
    ASSERT_EQ(read(silent, 12), "RFB 003.008\n");
    test_send(silent, "RFB 003.008\n");    // and then nothing more
    const uint32_t connected = manualNow;  // when the version was sent
    pass();
    const int sock = pVlServerCleint->cliSock[0];
    manualNow = connected + 10000 - 100;  // the pass adds 50
    pass();
    EXPECT_EQ(pVlServerCleint->cliSock[0], sock);
    manualNow = connected + 10000;
    pass();
    EXPECT_TRUE(closedByServer(silent));
    EXPECT_NE(
        log.text().find("Viewer " + std::to_string(sock) + " dropped: no handshake within 10"),
        std::string::npos)
        << log.text();
    const int next = connectViewer();
    EXPECT_EQ(read(next, 12), "RFB 003.008\n");
}

}  // namespace
