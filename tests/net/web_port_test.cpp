// The web port in the service loop, on the fixed ports 5801 and 5901 of a
// private network namespace: a browser whose key is right becomes a newcomer
// of the RFB port (a recording handler stands in for the engine) and bytes
// pass both ways; a wrong key reaches nothing; the web port keeps no count of
// its own, so the engine decides the full house and its refusal reaches the
// page; the end of the service is told to the page in a close frame; a
// browser that reads nothing holds back only its own session; the port
// listens only while open.
#include "net/vl_web_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/web_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

using namespace webtest;

namespace {

constexpr uint16_t RFB_PORT = 5901;

// What an engine with every place taken answers a newcomer's version: no
// security types, and the reason.
const std::string REFUSAL = std::string(1, '\0') + std::string("\0\0\0\x0d", 4) + "house is full";

// The engine's part: the newcomers it was handed and what they sent.  With
// room set, newcomers are held beside each other, and one past room viewers
// gets the refusal once its version came, and is closed; without, a
// newcomer replaces the viewer.
struct Engine {
    std::vector<int32_t> accepted;
    std::vector<int32_t> turnedAway;
    std::string received;
    bool sawEnd = false;
    int32_t room = 0;  // 0: one viewer, replaced by the next
    int32_t refused = 0;
};
Engine engine;

// A newcomer is greeted, and counted unless every place is taken.
void engineGreets(int32_t sock)
{
    const bool full = engine.room != 0 &&
                      static_cast<int32_t>(engine.accepted.size()) >= engine.room;
    (full ? engine.turnedAway : engine.accepted).push_back(sock);
    send(sock, "RFB 003.008\n", 12, MSG_NOSIGNAL);
}

bool holds(const std::vector<int32_t>& socks, int32_t sock)
{
    return std::find(socks.begin(), socks.end(), sock) != socks.end();
}

int32_t engineHandler(int32_t slot, ServerPortTable* table, PortEvent event)
{
    if (slot == -1)
        return engine.room != 0 ? VL_NEWCOMER_BESIDE : 1;
    if (table == nullptr)
        return 0;
    if (event == PORT_NEWCOMER) {
        const int32_t side = table->eventSock;
        if (!holds(engine.accepted, side) && !holds(engine.turnedAway, side)) {
            engineGreets(side);
            return 1;
        }
        char buf[4096];
        if (recv(side, buf, sizeof buf, MSG_DONTWAIT) == 0)
            return 0;
        if (holds(engine.turnedAway, side)) {
            send(side, REFUSAL.data(), REFUSAL.size(), MSG_NOSIGNAL);
            ++engine.refused;
            return 0;
        }
        return 1;
    }
    const int32_t sock = table->cliSock[slot];
    if (event == PORT_NOTIFY && sock >= 0)
        engineGreets(sock);
    if (event == PORT_READABLE) {
        char buf[4096];
        const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            engine.sawEnd = true;
            return 0;
        }
        if (n > 0)
            engine.received.append(buf, static_cast<size_t>(n));
    }
    return 1;
}

std::string upgrade(const std::string& key)
{
    return "GET /websockify?k=" + key +
           " HTTP/1.1\r\nHost: 127.0.0.1:5801\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Protocol: binary\r\n\r\n";
}

// A browser on the web port: what it has read so far, split at the 101.
struct Browser {
    int sock = -1;
    std::string bytes;
    explicit Browser(const std::string& key)
    {
        sock = vltest::connectLoopback(VL_WEB_PORT);
        if (sock >= 0)
            vltest::sendAll(sock, upgrade(key));
    }
    ~Browser()
    {
        if (sock >= 0)
            close(sock);
    }
    void read()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            bytes.append(buf, static_cast<size_t>(n));
        }
    }
    // The frames after the handshake's answer ("" before it came whole).
    std::vector<ServerFrame> frames() const
    {
        std::vector<ServerFrame> f;
        const size_t end = bytes.find("\r\n\r\n");
        if (end != std::string::npos)
            parseServerFrames(bytes.substr(end + 4), &f);
        return f;
    }
    std::string payload() const
    {
        std::string p;
        for (const ServerFrame& f : frames())
            if (f.opcode == 2)
                p += f.payload;
        return p;
    }
    // The close frame's code and reason ("" when none came).
    std::string closeFrame() const
    {
        for (const ServerFrame& f : frames())
            if (f.opcode == 8 && f.payload.size() >= 2)
                return std::to_string((static_cast<uint8_t>(f.payload[0]) << 8) |
                                      static_cast<uint8_t>(f.payload[1])) +
                       " " + f.payload.substr(2);
        return "";
    }
};

class WebPort : public testing::Test {
protected:
    void SetUp() override
    {
        engine = Engine{};
        vl_netInit();
        ASSERT_GE(vl_serverPortOpen(RFB_PORT, engineHandler, 1), 0);
        ASSERT_EQ(vl_webPortOpen(RFB_PORT), 1);
        key = vl_webKey();
        ASSERT_EQ(key.size(), 32u);
    }
    void TearDown() override
    {
        vl_webPortClose();
        vl_netDeinit();
    }
    // Serves the loop until done() or 3 s have passed.
    bool serveUntil(const std::function<bool()>& done)
    {
        return vltest::waitFor(
            [&] {
                vl_serverIterate(10, 1);
                return done();
            },
            3000);
    }
    std::string key;
    VlLogCapture log;
};

TEST_F(WebPort, AViewerWithTheKeyIsANewcomerOfTheRfbPortAndBytesPassBothWays)
{
    Browser b(key);
    ASSERT_TRUE(serveUntil([&] {
        b.read();
        return b.payload() == "RFB 003.008\n";
    })) << b.bytes
        << log.text();
    ASSERT_EQ(engine.accepted.size(), 1u);
    EXPECT_EQ(vl_webViewerCount(), 1);
    vltest::sendAll(b.sock, clientFrame(2, "RFB 003.008\n") + clientFrame(2, "\x01"));
    ASSERT_TRUE(serveUntil([&] { return engine.received == "RFB 003.008\n\x01"; }))
        << engine.received;
    EXPECT_NE(log.text().find("web: 127.0.0.1: viewer joined\n"), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);

    // The browser leaves: the engine's end of the pair ends too.
    close(b.sock);
    b.sock = -1;
    EXPECT_TRUE(serveUntil([&] { return engine.sawEnd; }));
    EXPECT_EQ(vl_webViewerCount(), 0);
}

TEST_F(WebPort, AWrongKeyReachesNothing)
{
    Browser b("ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(serveUntil([&] {
        b.read();
        return !b.closeFrame().empty();
    })) << b.bytes;
    EXPECT_EQ(b.closeFrame(), "1008 wrong key");
    EXPECT_TRUE(engine.accepted.empty());
    EXPECT_EQ(b.payload(), "");
    EXPECT_NE(log.text().find("web: 127.0.0.1: wrong key\n"), std::string::npos);
}

// The web port counts nobody: more browsers than the engine's default
// limit of four all reach an engine with room for them, and the one past
// the room gets the engine's refusal, reason and all, before its close.
TEST_F(WebPort, TheEngineAloneDecidesAFullHouseAndItsRefusalReachesThePage)
{
    engine.room = 6;
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 7; ++i)
        browsers.push_back(std::make_unique<Browser>(key));
    ASSERT_TRUE(serveUntil([&] {
        int greeted = 0;
        for (auto& b : browsers) {
            b->read();
            greeted += b->payload() == "RFB 003.008\n" ? 1 : 0;
        }
        return greeted == 7;
    })) << log.text();
    EXPECT_EQ(vl_webViewerCount(), 7);
    for (auto& b : browsers)
        vltest::sendAll(b->sock, clientFrame(2, "RFB 003.008\n"));
    ASSERT_TRUE(serveUntil([&] {
        int closed = 0;
        for (auto& b : browsers) {
            b->read();
            closed += b->closeFrame().empty() ? 0 : 1;
        }
        return closed == 1;
    })) << log.text();
    EXPECT_EQ(engine.accepted.size(), 6u);
    EXPECT_EQ(engine.refused, 1);
    int watching = 0;
    for (auto& b : browsers) {
        if (b->closeFrame().empty()) {
            ++watching;
            EXPECT_EQ(b->payload(), "RFB 003.008\n");
        } else {
            EXPECT_EQ(b->payload(), "RFB 003.008\n" + REFUSAL);
            EXPECT_EQ(b->closeFrame(), "1000 the sender ended this viewer");
        }
    }
    EXPECT_EQ(watching, 6);
    EXPECT_EQ(vl_webViewerCount(), 6);
    EXPECT_EQ(log.text().find("no room"), std::string::npos) << log.text();
}

TEST_F(WebPort, ClosingTellsThePageTheSenderStoppedAndStopsListening)
{
    Browser b(key);
    ASSERT_TRUE(serveUntil([&] {
        b.read();
        return !b.payload().empty();
    }));
    vl_webPortClose();
    b.read();
    EXPECT_EQ(b.closeFrame(), "1001 the sender stopped");
    EXPECT_EQ(vl_webKey(), "");
    EXPECT_EQ(vltest::connectLoopback(VL_WEB_PORT), -1) << "the web port still listens";
    // The next opening has a new key.
    ASSERT_EQ(vl_webPortOpen(RFB_PORT), 1);
    EXPECT_NE(vl_webKey(), key);
}

// The engine writes while the browser reads nothing: the web port takes a
// bounded amount and then lets the engine's socket fill, and once the
// browser reads, every byte arrives in order.
TEST_F(WebPort, ABrowserThatReadsNothingHoldsBackOnlyItsOwnSession)
{
    Browser b(key);
    ASSERT_TRUE(serveUntil([&] {
        b.read();
        return !b.payload().empty();
    }));
    const std::string start = b.payload();
    b.bytes.resize(b.bytes.find("\r\n\r\n") + 4);  // keep the 101, drop the frames read
    const int32_t rfb = engine.accepted.at(0);
    std::string sent;
    std::string chunk(65536, '\0');
    int stalls = 0;
    while (stalls < 20 && sent.size() < (64u << 20)) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>((sent.size() + i) * 7 % 251);
        const ssize_t n = send(rfb, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent.append(chunk, 0, static_cast<size_t>(n));
        stalls = n > 0 ? 0 : stalls + 1;
        vl_serverIterate(5, 1);
    }
    EXPECT_EQ(stalls, 20) << "the engine's socket never filled: the queue is unbounded";
    EXPECT_LT(sent.size(), 32u << 20);
    ASSERT_TRUE(serveUntil([&] {
        b.read();
        return b.payload().size() >= sent.size();
    })) << b.payload().size()
        << " of " << sent.size();
    EXPECT_TRUE(b.payload() == sent);
    EXPECT_EQ(start, "RFB 003.008\n");
}

}  // namespace
