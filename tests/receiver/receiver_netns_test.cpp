// The receiver requests and vlreceiver on their fixed ports (8082, 8173 and
// the sender's 5901).  CTest runs this program inside a private network
// namespace (vlm_add_private_network_tests), where those ports are free and
// nothing else can be reached.
#include "receiver/vl_receiver.h"

#include "common/vl_log.h"
#include "tests/receiver/receiver_process.h"
#include "tests/receiver/test_rfb_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr int WAIT_MS = 15000;

bool reportsNoReceiver(const std::string& log)
{
    return log.find("not ready in send socket ") != std::string::npos ||
           log.find("error in send socket ") != std::string::npos ||
           log.find(" connect error=") != std::string::npos;
}

// Whether a TCP connection to address:port is accepted.
bool accepts(const char* address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

class ReceiverFixedPorts : public testing::Test {};

TEST_F(ReceiverFixedPorts, RequestsArriveByteForByteOnPorts8082And8173)
{
    LoopbackListener setup, control;
    ASSERT_TRUE(setup.start(8082));
    ASSERT_TRUE(control.start(8173));
    std::string received;

    EXPECT_EQ(vl_receiverOpenStream("127.0.0.1", "192.168.1.5"), 0);
    ASSERT_TRUE(setup.receive(&received, 3000));
    EXPECT_EQ(received, "GET /setup?fileurl=vnc://192.168.1.5:5901&filetype=VL_FT_VIDEO&filesize=0 "
                        "HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(received.size(), 118u);

    vl_receiverHome("127.0.0.1");
    ASSERT_TRUE(control.receive(&received, 3000));
    EXPECT_EQ(received, std::string(vl_receiverHomeRequest, 64));
}

TEST_F(ReceiverFixedPorts, ReceiverOffSendsNothingAndPrintsTheFailure)
{
    VlLogCapture log;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(vl_receiverOpenStream("127.0.0.1", "127.0.0.1"), 0);
    EXPECT_TRUE(reportsNoReceiver(log.text())) << log.text();
    log.clear();
    vl_receiverHome("127.0.0.1");
    EXPECT_TRUE(reportsNoReceiver(log.text())) << log.text();
    // Guards against a hang only: each call waits about 1 s at most.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
}

// How the set-up request went, and the line that says so when it was not
// taken.  Only loopback exists here: 10.9.9.9 has no route.
TEST_F(ReceiverFixedPorts, SetupResultNamesTheLikelyCause)
{
    struct Case {
        const char* receiver;
        bool listening;
        int32_t result;
        const char* line;  // "" when none
    };
    const Case cases[] = {
        {"127.0.0.1", true, VL_RECEIVER_TAKEN, ""},
        {"127.0.0.1", false, VL_RECEIVER_REFUSED,
         "receiver 127.0.0.1 did not take the set-up request: refused on port 8082, nothing "
         "listens there: is the receiver's app running?\n"},
        {"10.9.9.9", false, VL_RECEIVER_UNREACHABLE,
         "receiver 10.9.9.9 did not take the set-up request: not reachable on port 8082 (no "
         "route, or no answer within a second): is the receiver on, and on this network?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.receiver) + (c.listening ? " listening" : ""));
        LoopbackListener setup;
        if (c.listening) {
            ASSERT_TRUE(setup.start(8082));
        }
        VlLogCapture log;
        EXPECT_EQ(vl_receiverRequestStream(c.receiver, "127.0.0.1"), c.result);
        const std::string text = log.text();
        if (c.line[0] == '\0') {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.line))),
                      c.line);
        }
    }
}

TEST_F(ReceiverFixedPorts, UnresolvableReceiverConnectsNowhere)
{
    // Address 0 would reach this host's own listeners; the request must not.
    LoopbackListener setup;
    ASSERT_TRUE(setup.start(8082));
    VlLogCapture log;
    EXPECT_EQ(vl_receiverOpenStream("no-such-receiver.invalid", "10.0.0.1"), 0);
    EXPECT_EQ(log.text().rfind("vl_dnsResolve error ", 0), 0u) << log.text();
    std::string received;
    EXPECT_FALSE(setup.receive(&received, 300));
}

// The whole chain on the real ports: the set-up request makes vlreceiver's
// built-in viewer connect to the RFB server on 5901, its snapshot matches the
// server's picture, and the Home request closes it.
TEST_F(ReceiverFixedPorts, VlReceiverDefaultsOpenAndCloseTheStream)
{
    const int width = 64, height = 48;
    std::vector<uint32_t> picture = testPicture(width, height, 5);
    TestRfbServer server;
    ASSERT_TRUE(server.start(5901, width, height, picture));
    TempDir dir;
    const std::string snapshot = dir.path() + "/snap.png";
    ReceiverProcess receiver;
    ASSERT_TRUE(receiver.start({"--snapshot", snapshot, "--snapshot-interval", "0.2"}));
    std::string ready = receiver.waitLine("vlreceiver listening ", WAIT_MS);
    ASSERT_NE(ready, "") << receiver.output();
    EXPECT_EQ(lineField(ready, "address"), "127.0.0.1");
    EXPECT_EQ(lineField(ready, "setup"), "8082");
    EXPECT_EQ(lineField(ready, "control"), "8173");
    // Bound to 127.0.0.1 only, not to every address.
    EXPECT_FALSE(accepts("127.0.0.2", 8082));

    EXPECT_EQ(vl_receiverOpenStream("127.0.0.1", "127.0.0.1"), 0);
    EXPECT_EQ(lineField(receiver.waitLine("request ", WAIT_MS), "line"),
              "GET /setup?fileurl=vnc://127.0.0.1:5901&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0");
    std::string shot = receiver.waitLine("snapshot ", WAIT_MS);
    ASSERT_NE(shot, "") << receiver.output();
    int w = 0, h = 0;
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(readPng(lineField(shot, "path"), &w, &h, &pixels));
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_TRUE(pixels == picture);

    vl_receiverHome("127.0.0.1");
    EXPECT_EQ(lineField(receiver.waitLine("request ", WAIT_MS), "line"),
              "GET /vl_ctl?k=65360 HTTP/1.0");
    EXPECT_NE(receiver.waitLine("viewer exited", WAIT_MS), "") << receiver.output();
    EXPECT_TRUE(server.waitViewerGone(WAIT_MS));
    EXPECT_EQ(receiver.stop(WAIT_MS), 0);
}

}  // namespace
