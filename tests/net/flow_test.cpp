// The low-water mark of a viewer's socket: with it, the socket stops being
// writable while more than the mark waits unsent, and becomes writable
// again as the peer takes what waits; without it, a large send buffer
// stays writable with far more queued.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace nettest;

namespace {

// A connection whose reader takes nothing until told: the reader's receive
// buffer is small, the writer's send buffer large and non-blocking.
struct Pair {
    int writer = -1;
    int reader = -1;

    Pair()
    {
        const int listener = listenLoopback(0, 1, 16 * 1024);
        if (listener < 0)
            return;
        writer = connectLoopback(localPort(listener));
        reader = accept(listener, nullptr, nullptr);
        close(listener);
        const int sendBuffer = 2 * 1024 * 1024;
        setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    }
    ~Pair()
    {
        if (writer >= 0)
            close(writer);
        if (reader >= 0)
            close(reader);
    }
};

bool writable(int sock, int timeoutMs)
{
    pollfd p = {sock, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT) != 0;
}

int unsent(int sock)
{
    int bytes = -1;
    return ioctl(sock, SIOCOUTQNSD, &bytes) == 0 ? bytes : -1;
}

// Writes up to total bytes as far as the socket takes them; the count taken.
size_t offer(int sock, size_t total)
{
    const std::vector<char> chunk(16 * 1024, 'v');
    size_t taken = 0;
    while (taken < total) {
        const ssize_t n =
            send(sock, chunk.data(), std::min(chunk.size(), total - taken), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        taken += static_cast<size_t>(n);
    }
    return taken;
}

struct FlowCase {
    const char* name;
    int32_t mark;  // 0: none set
};

class SendLowWater : public ::testing::TestWithParam<FlowCase> {};

TEST_P(SendLowWater, WritableOnlyWhileLessThanTheMarkWaits)
{
    const FlowCase& c = GetParam();
    Pair pair;
    ASSERT_GE(pair.writer, 0);
    ASSERT_GE(pair.reader, 0);
    VlLogCapture log;
    if (c.mark > 0) {
        ASSERT_EQ(vl_setSendLowWater(pair.writer, c.mark), 1);
    }
    EXPECT_EQ(log.text(), "");

    // 512 KB offered to a reader that takes nothing: its window fills, the
    // rest waits unsent.
    const size_t offered = 512 * 1024;
    const size_t taken = offer(pair.writer, offered);
    const int waiting = unsent(pair.writer);
    ASSERT_GT(waiting, 0);
    if (c.mark > 0) {
        // The socket stopped taking data at the mark and is not writable
        // while more than the mark waits.
        EXPECT_LT(taken, offered);
        EXPECT_GE(waiting, c.mark);
        EXPECT_FALSE(writable(pair.writer, 100));
    } else {
        EXPECT_EQ(taken, offered);
        EXPECT_GT(waiting, 256 * 1024);
        EXPECT_TRUE(writable(pair.writer, 0));
    }

    // The reader takes everything: the socket is writable again, with
    // less than the mark waiting.
    const std::string got = readExactly(pair.reader, taken);
    EXPECT_EQ(got.size(), taken);
    EXPECT_TRUE(writable(pair.writer, 2000));
    if (c.mark > 0) {
        EXPECT_LT(unsent(pair.writer), c.mark);
    }
}

INSTANTIATE_TEST_SUITE_P(Flow, SendLowWater,
                         ::testing::Values(FlowCase{"Mark16K", 16 * 1024},
                                           FlowCase{"Mark64K", 64 * 1024}, FlowCase{"NoMark", 0}),
                         [](const ::testing::TestParamInfo<FlowCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(SendLowWaterRefused, NotASocketSaysSo)
{
    const int file = open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 0);
    VlLogCapture log;
    EXPECT_EQ(vl_setSendLowWater(file, 32768), 0);
    EXPECT_EQ(log.text(),
              format("vl_setSendLowWater socket=%d bytes=32768 error=%d\n", file, ENOTSOCK));
    close(file);
}

}  // namespace
