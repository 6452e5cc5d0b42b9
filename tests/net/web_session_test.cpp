// A browser connection on the web port over loopback: the key decides
// whether RFB bytes pass, wrong keys are logged (without the key) and slowed
// down, the session's bytes reach the browser, and a close from the server
// ends it as the page expects.
#include "net/vl_web_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "tests/net/web_peer.h"

using namespace webtest;

namespace {

constexpr uint32_t PEER = 0x7f000001;
const std::string RUN_KEY = "00112233445566778899aabbccddeeff";

std::string upgrade(const std::string& query)
{
    return "GET /websockify" + query +
           " HTTP/1.1\r\nHost: 127.0.0.1:5801\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Protocol: binary\r\n\r\n";
}

std::string closeBody(uint16_t code, const std::string& reason)
{
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

class WebSession : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlm-websession-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/index.html") << "page";
        vl_webPortInit(&port_, VlHttpRoots{dir_, dir_}, RUN_KEY);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // One browser connection and what came of its bytes.
    struct Browser {
        Peer peer;
        VlWebConn* conn;
        std::vector<uint8_t> rfb, out;
        std::vector<VlWebEvent> events;
        Browser(VlWebPort* port, uint32_t now) : conn(vl_webConnStart(port, PEER, now)) {}
        ~Browser() { vl_webConnEnd(conn); }
        void sends(const std::string& bytes, uint32_t now)
        {
            peer.send(bytes);
            peer.pump(
                [&](const uint8_t* d, size_t n) {
                    events.push_back(vl_webConnReceive(conn, d, n, now, &rfb, &out));
                },
                &out);
        }
        std::vector<ServerFrame> frames()
        {
            std::string got = peer.receive();
            got.erase(0, got.find("\r\n\r\n") + 4);
            std::vector<ServerFrame> f;
            EXPECT_TRUE(parseServerFrames(got, &f));
            return f;
        }
    };

    std::string dir_;
    VlWebPort port_;
};

TEST_F(WebSession, TheRightKeyCarriesRfbBothWaysUntilTheSenderStops)
{
    VlLogCapture log;
    Browser b(&port_, 100);
    b.sends(upgrade("?k=" + RUN_KEY) + clientFrame(2, "RFB 003.008\n"), 100);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0], VL_WEB_VIEWER);
    EXPECT_TRUE(vl_webConnIsViewer(b.conn));
    EXPECT_EQ(std::string(b.rfb.begin(), b.rfb.end()), "RFB 003.008\n");
    const std::string server = "RFB 003.008\n";
    EXPECT_EQ(vl_webConnSend(b.conn, reinterpret_cast<const uint8_t*>(server.data()), server.size(),
                             &b.out),
              1);
    vl_webConnClose(b.conn, 1001, "the sender stopped", 200, &b.out);
    b.peer.pump([](const uint8_t*, size_t) {}, &b.out, 0);
    const std::vector<ServerFrame> frames = b.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[0].payload, server);
    EXPECT_EQ(frames[1].opcode, 8);
    EXPECT_EQ(frames[1].payload, closeBody(1001, "the sender stopped"));
    EXPECT_EQ(vl_webConnCheckTime(b.conn, 300, &b.out), VL_WEB_WAIT);
    b.sends(clientFrame(8, closeBody(1001, "")), 300);
    EXPECT_EQ(b.events.back(), VL_WEB_CLOSE);
    EXPECT_EQ(log.text(), "web: 127.0.0.1: viewer joined\n");
}

struct RefusalCase {
    const char* name;
    std::string query;
};

class WebRefusal : public WebSession, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WebRefusal, AWrongKeyPassesNoByteAndIsLoggedWithoutIt)
{
    VlLogCapture log;
    Browser b(&port_, 100);
    b.sends(upgrade(GetParam().query) + clientFrame(2, "RFB 003.008\n"), 100);
    EXPECT_EQ(b.events, std::vector<VlWebEvent>{VL_WEB_WAIT});
    EXPECT_FALSE(vl_webConnIsViewer(b.conn));
    EXPECT_TRUE(b.rfb.empty());
    const std::vector<ServerFrame> frames = b.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, closeBody(1008, "wrong key"));
    b.sends(clientFrame(8, closeBody(1008, "")), 150);
    EXPECT_EQ(b.events.back(), VL_WEB_CLOSE);
    EXPECT_EQ(log.text(), "web: 127.0.0.1: wrong key\n");
}

// clang-format off
const RefusalCase refusalCases[] = {
    {"no_query", ""},
    {"empty_key", "?k="},
    {"other_key", "?k=ffeeddccbbaa99887766554433221100"},
    {"key_one_digit_short", "?k=00112233445566778899aabbccddeef"},
    {"key_with_more", "?k=00112233445566778899aabbccddeeff0"},
    {"key_in_another_field", "?key=00112233445566778899aabbccddeeff"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Web, WebRefusal, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& i) { return i.param.name; });

TEST_F(WebSession, ManyWrongKeysFromAnAddressSlowItDown)
{
    VlLogCapture log;
    uint32_t now = 1000;
    for (int i = 0; i < VL_KEY_FREE_TRIES; ++i) {
        Browser b(&port_, now);
        b.sends(upgrade("?k=bad"), now);
        EXPECT_FALSE(vl_webConnIsViewer(b.conn));
    }
    {
        // Even the right key is not heard for the next second.
        Browser b(&port_, now + 500);
        b.sends(upgrade("?k=" + RUN_KEY), now + 500);
        EXPECT_FALSE(vl_webConnIsViewer(b.conn));
        const std::vector<ServerFrame> frames = b.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, closeBody(1008, "too many wrong keys: wait and try again"));
    }
    {
        Browser b(&port_, now + 1000);
        b.sends(upgrade("?k=" + RUN_KEY), now + 1000);
        EXPECT_TRUE(vl_webConnIsViewer(b.conn));
    }
    EXPECT_EQ(log.text(), "web: 127.0.0.1: wrong key\n"
                          "web: 127.0.0.1: wrong key\n"
                          "web: 127.0.0.1: wrong key\n"
                          "web: 127.0.0.1: too many wrong keys, refused for 500 ms more\n"
                          "web: 127.0.0.1: viewer joined\n");
    EXPECT_EQ(log.text().find(RUN_KEY), std::string::npos);
}

TEST_F(WebSession, APageRequestIsAnsweredAndClosed)
{
    Browser b(&port_, 0);
    b.sends("GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0);
    EXPECT_EQ(b.events, std::vector<VlWebEvent>{VL_WEB_CLOSE});
    const std::string answer = b.peer.receive();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - 4), "page");
    EXPECT_EQ(vl_webConnSend(b.conn, reinterpret_cast<const uint8_t*>("x"), 1, &b.out), 0);
}

TEST_F(WebSession, AProtocolFaultIsLoggedAndCloses)
{
    VlLogCapture log;
    Browser b(&port_, 0);
    b.sends(upgrade("?k=" + RUN_KEY), 0);
    ASSERT_TRUE(vl_webConnIsViewer(b.conn));
    b.sends(clientFrame(2, "unmasked", true, false), 10);
    EXPECT_EQ(b.events.back(), VL_WEB_CLOSE);
    EXPECT_TRUE(b.rfb.empty());
    EXPECT_EQ(log.text(), "web: 127.0.0.1: viewer joined\nweb: 127.0.0.1: frame not masked\n");
}

}  // namespace
