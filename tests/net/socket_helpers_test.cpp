// The socket helpers: bounded sends, outbound connects, name resolution and
// the choice of the local address that faces the receiver.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nettest;
using testing::MatchesRegex;

namespace {

// A connected pair: `sender` from vl_tcpSocketCreate, `peer` accepted from a
// loopback listener whose receive buffer is small.
struct Connection {
    // -1 stands for no socket. After a failed listener both stay at -1, and the destructor closes
    // only what is not.
    int sender = -1;
    int peer = -1;

    explicit Connection(int receiveBuffer)
    {
        int listener = listenLoopback(0, 1, receiveBuffer);
        if (listener < 0) {
            return;
        }
        // The system completes the connection from the listen queue, so one thread can connect
        // first and accept afterwards. Closing the listener leaves the accepted connection open.
        sender = vl_tcpSocketCreate(LOOPBACK, localPort(listener));
        peer = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~Connection()
    {
        if (sender >= 0)
            close(sender);
        if (peer >= 0)
            close(peer);
    }
};

// The seed is fixed, so the bytes are the same in each run, and they vary enough that a lost,
// doubled or swapped block shows in a comparison. The top byte is taken because the low byte of
// such a generator repeats every 256 steps.
std::vector<char> pattern(size_t size)
{
    std::vector<char> data(size);
    uint32_t x = 0x12345678;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

TEST(SendData, TenMegabytesReachASlowReaderWholeAndInOrder)
{
    // Ten megabytes against a 64 KiB receive buffer: the send has to wait for room along the way.
    Connection conn(64 * 1024);
    ASSERT_GE(conn.sender, 0);
    ASSERT_GE(conn.peer, 0);
    const std::vector<char> data = pattern(10 * 1024 * 1024);

    std::string received;
    std::thread reader([&] {
        char buffer[32 * 1024];
        while (received.size() < data.size()) {
            // If the sender stops short, the reader gives up after five seconds and the size check
            // fails, instead of the test hanging in join().
            if (!waitReadable(conn.peer, 5000)) {
                return;
            }
            ssize_t n = recv(conn.peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            received.append(buffer, static_cast<size_t>(n));
            // Keeps the reader behind the sender. At up to 32 KiB a read, ten megabytes take at
            // least 320 reads.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    VlLogCapture log;
    int32_t sent = vl_sendData(conn.sender, data.data(), static_cast<int32_t>(data.size()), 0);
    // Joined before the first ASSERT that follows: leaving the function with an unjoined thread
    // would end the whole program.
    reader.join();

    EXPECT_EQ(sent, static_cast<int32_t>(data.size()));
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(received.size(), data.size());
    // EXPECT_TRUE on memcmp() rather than a comparison of the buffers, which would print megabytes
    // on a failure.
    EXPECT_TRUE(std::memcmp(received.data(), data.data(), data.size()) == 0);
}

TEST(SendData, PeerThatNeverReadsEndsWithTheCountSentThenNothing)
{
    Connection conn(16 * 1024);
    ASSERT_GE(conn.sender, 0);
    ASSERT_GE(conn.peer, 0);
    const std::vector<char> data = pattern(10 * 1024 * 1024);

    VlLogCapture log;
    // With nobody reading, the system buffers fill and a wait for room ends without success. The
    // bytes already handed over are then reported as a count, not as an error.
    int32_t sent = vl_sendData(conn.sender, data.data(), static_cast<int32_t>(data.size()), 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(data.size()));
    EXPECT_EQ(log.text(), format("not ready in send socket %d\n", conn.sender));

    // The buffer is still full: the first wait fails and nothing is sent.
    log.clear();
    EXPECT_EQ(vl_sendData(conn.sender, "z", 1, 0), 0);
    EXPECT_EQ(log.text(), format("not ready in send socket %d\n", conn.sender));

    // The count is honest: exactly the first `sent` bytes arrive.
    std::string arrived = readExactly(conn.peer, static_cast<size_t>(sent));
    ASSERT_EQ(arrived.size(), static_cast<size_t>(sent));
    EXPECT_TRUE(std::memcmp(arrived.data(), data.data(), arrived.size()) == 0);
    EXPECT_FALSE(waitReadable(conn.peer, 100));
}

TEST(SendData, LengthZeroSendsNothing)
{
    Connection conn(0);
    ASSERT_GE(conn.sender, 0);
    ASSERT_GE(conn.peer, 0);
    VlLogCapture log;
    // A failed wait also returns 0, so the empty log is what tells the two apart.
    EXPECT_EQ(vl_sendData(conn.sender, "abc", 0, 0), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(waitReadable(conn.peer, 100));
}

TEST(TcpSocketCreate, OpenPortConnectsAndCarriesTheData)
{
    int listener = listenLoopback(0, 1);
    ASSERT_GE(listener, 0);
    VlLogCapture log;
    int32_t sock = vl_tcpSocketCreate(LOOPBACK, localPort(listener));
    ASSERT_GE(sock, 0);
    EXPECT_EQ(vl_sendData(sock, "hello", 5, 0), 5);
    int peer = accept(listener, nullptr, nullptr);
    EXPECT_EQ(readExactly(peer, 5), "hello");
    EXPECT_EQ(log.text(), "");
    close(peer);
    close(sock);
    close(listener);
}

TEST(TcpSocketCreate, ClosedPortGivesAnErrorLineAndSendsNothing)
{
    // Bound but not listening: connections to it are refused.
    int closed = listenLoopback(0, 0);
    ASSERT_GE(closed, 0);
    VlLogCapture log;
    int32_t sock = vl_tcpSocketCreate(LOOPBACK, localPort(closed));
    // A refusal may show inside the call or, if the connect is still under way when it returns,
    // only in the send that follows. The test takes either: -1 with a connect line, or a socket on
    // which the send returns 0 with a send line.
    if (sock < 0) {
        EXPECT_THAT(log.text(),
                    MatchesRegex("vl_tcpSocketCreate socket=[0-9]+ connect error=111\n"));
    } else {
        EXPECT_EQ(vl_sendData(sock, "hello", 5, 0), 0);
        EXPECT_THAT(log.text(),
                    MatchesRegex(format("(error|not ready) in send socket %d\n", sock)));
        close(sock);
    }
    close(closed);
}

TEST(TcpSocketCreate, AddressZeroFailsInsteadOfReachingThisHost)
{
    // A failed resolution hands on address 0; Linux would take it for this
    // host and reach a local listener.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Left at zero, the address takes in every local one and the port is picked by the system, so
    // a connect that took address 0 for this host would succeed here.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    VlLogCapture log;
    EXPECT_EQ(vl_tcpSocketCreate(0, localPort(listener)), -1);
    EXPECT_THAT(
        log.text(),
        MatchesRegex(format("vl_tcpSocketCreate socket=[0-9]+ connect error=%d\n", EADDRNOTAVAIL)));
    // A listening socket turns readable when a connection is pending, so this shows that none was
    // made.
    EXPECT_FALSE(waitReadable(listener, 100));
    close(listener);
}

TEST(SendData, SendOnAClosedWayIsAFailureNotASignal)
{
    // After its own shutdown the socket polls writable and send() fails with
    // EPIPE, which raises SIGPIPE, ending the program, unless it is masked.
    Connection conn(0);
    ASSERT_GE(conn.sender, 0);
    ASSERT_EQ(shutdown(conn.sender, SHUT_WR), 0);
    VlLogCapture log;
    // The wait succeeds and send() fails, which gives -1; a failed wait would give 0 and a line in
    // the log.
    EXPECT_EQ(vl_sendData(conn.sender, "abc", 3, 0), -1);
    EXPECT_EQ(log.text(), "");
}

TEST(SendData, SocketNumberAboveTheSelectLimitIsServed)
{
    // Descriptors at and above FD_SETSIZE exist once the limit allows them;
    // waiting on one must neither overflow a set nor refuse it.
    constexpr int HIGH = FD_SETSIZE + 100;
    DescriptorLimit limit(HIGH + 1);
    ASSERT_TRUE(limit.applied());
    Connection conn(0);
    ASSERT_GE(conn.sender, 0);
    ASSERT_EQ(dup2(conn.sender, HIGH), HIGH);
    close(conn.sender);
    conn.sender = HIGH;

    VlLogCapture log;
    EXPECT_EQ(vl_sendData(conn.sender, "high", 4, 0), 4);
    EXPECT_EQ(readExactly(conn.peer, 4), "high");
    EXPECT_EQ(log.text(), "");
    close(conn.sender);
    conn.sender = -1;
}

TEST(SendData, NoSocketFailsAtOnce)
{
    VlLogCapture log;
    // Each call prints its own line, but the results differ: the send counts 0 bytes, the wait
    // reports -1.
    EXPECT_EQ(vl_sendData(-1, "abc", 3, 0), 0);
    EXPECT_EQ(vl_waitWritable(-1), -1);
    EXPECT_EQ(log.text(), "error in send socket -1\nerror in send socket -1\n");
}

TEST(DnsResolve, DottedTextAndLocalhostResolveToLoopback)
{
    VlLogCapture log;
    EXPECT_EQ(vl_dnsResolve("127.0.0.1"), LOOPBACK);
    // The result is in host byte order, first field highest: 127, 1, 2, 3 are 0x7f, 0x01, 0x02,
    // 0x03.
    EXPECT_EQ(vl_dnsResolve("127.1.2.3"), 0x7f010203u);
    EXPECT_EQ(vl_dnsResolve("localhost"), LOOPBACK);
    EXPECT_EQ(log.text(), "");
}

TEST(UdpSocketCreate, GivesADatagramSocket)
{
    int32_t sock = vl_udpSocketCreate();
    ASSERT_GE(sock, 0);
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    close(sock);
}

struct PickCase {
    const char* name;
    std::vector<const char*> local;
    std::string receiver;
    std::string expected;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickLocalAddressTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickLocalAddressTest, ComparesTheFirstThreeDottedFieldsAsText)
{
    const PickCase& c = GetParam();
    // The x filling shows whether the result is terminated, also where the receiver was short. A
    // hundred bytes hold the longest case, 99 characters and the terminator.
    char buffer[100];
    std::memset(buffer, 'x', sizeof buffer);
    std::memcpy(buffer, c.receiver.c_str(), c.receiver.size() + 1);
    // The buffer is both input and output: the receiver's text goes in, and the chosen local
    // address, or empty text when none fits, replaces it.
    vl_pickLocalAddress(buffer, c.local.data(), static_cast<int32_t>(c.local.size()));
    EXPECT_EQ(std::string(buffer), c.expected);
}

const std::vector<const char*> HOST = {"10.0.0.7", "192.168.1.5"};
const std::string PREFIX = "192.168.1.";

// The third field must match whole, so 192.168.10 does not pass for 192.168.1, and as text, so 001
// is not 1. A receiver of 69 characters is still compared while one of 70 gives empty text; PREFIX
// has 10 characters, so those cases append 59 and 60 sevens.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickLocalAddressTest,
    testing::Values(
        PickCase{"SameNetwork", HOST, "192.168.1.20", "192.168.1.5"},
        PickCase{"FirstEntry", HOST, "10.0.0.200", "10.0.0.7"},
        PickCase{"OtherNetwork", HOST, "192.168.2.20", ""},
        PickCase{"ThirdFieldLonger", HOST, "192.168.10.5", ""},
        PickCase{"LeadingZeros", HOST, "192.168.001.20", ""},
        PickCase{"HostName", HOST, "receiver.lan", ""}, PickCase{"TwoDots", HOST, "192.168.1", ""},
        PickCase{"NoDots", HOST, "192", ""}, PickCase{"Empty", HOST, "", ""},
        PickCase{"ThirdDotIsEnough", HOST, "192.168.1.", "192.168.1.5"},
        PickCase{"FirstMatchWins", {"192.168.1.9", "192.168.1.5"}, "192.168.1.20", "192.168.1.9"},
        PickCase{"NoAddresses", {}, "192.168.1.20", ""},
        PickCase{"Length69", HOST, PREFIX + std::string(69 - PREFIX.size(), '7'), "192.168.1.5"},
        PickCase{"Length70", HOST, PREFIX + std::string(70 - PREFIX.size(), '7'), ""},
        PickCase{"Length99", HOST, PREFIX + std::string(99 - PREFIX.size(), '7'), ""}),
    [](const testing::TestParamInfo<PickCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

TEST(LocalAddressFor, LoopbackReceiverYieldsTheLoopbackAddress)
{
    char buffer[80] = "127.0.0.5";
    VlLogCapture log;
    vl_localAddressFor(buffer);
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_EQ(winsockStarted, 0x0202);
    EXPECT_EQ(log.text(), "");

    std::strcpy(buffer, "203.0.113.9");  // a network this host is not on
    vl_localAddressFor(buffer);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
