// The WebSocket layer over real loopback sockets: the opening handshake,
// masked and fragmented frames, size bounds, ping, close and the time
// limits; and the SHA-1 and base64 behind the handshake.
#include "net/vl_websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/net/web_peer.h"

using namespace webtest;

namespace {

const char* const GOOD_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgradeRequest(const std::string& extra, const std::string& key = GOOD_KEY,
                           const std::string& requestLine = "GET /websockify?k=abc HTTP/1.1")
{
    return requestLine +
           "\r\nHost: 127.0.0.1:5801\r\nUpgrade: websocket\r\nConnection: keep-alive, "
           "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           key + "\r\n" + extra + "\r\n";
}

std::string hex(const uint8_t* d, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// A WebSocket on one end of a loopback connection, with a clock of its own.
struct WsSession {
    Peer peer;
    VlWebSocket* ws;
    uint32_t now = 1000;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> out;

    explicit WsSession(const VlWsLimits* limits = nullptr) : ws(vl_wsStart(limits, 1000)) {}
    ~WsSession() { vl_wsEnd(ws); }

    // Sends the bytes as the client, in pieces of `piece` bytes (0: at
    // once), each one read by the layer before the next goes.
    void clientSends(const std::string& bytes, size_t piece = 0)
    {
        const size_t step = piece == 0 ? bytes.size() : piece;
        for (size_t i = 0; i < bytes.size(); i += step) {
            peer.send(bytes.substr(i, step));
            peer.pump([&](const uint8_t* d,
                          size_t n) { vl_wsReceive(ws, d, n, now, &payload, &out); },
                      &out);
        }
    }
    std::string payloadText() const { return std::string(payload.begin(), payload.end()); }
    // Opens the connection with a good request; true when 101 came.
    bool open()
    {
        clientSends(upgradeRequest("Sec-WebSocket-Protocol: binary\r\n"));
        return peer.receive().rfind("HTTP/1.1 101 ", 0) == 0;
    }
};

TEST(WsCrypto, Sha1AndBase64MatchTheirPublishedVectors)
{
    const struct {
        std::string in, digest;
    } sha[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const auto& c : sha) {
        uint8_t d[20];
        vl_sha1(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), d);
        EXPECT_EQ(hex(d, 20), c.digest) << c.in.size() << " bytes";
    }
    const struct {
        std::string in, out;
    } b64[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
    for (const auto& c : b64) {
        EXPECT_EQ(vl_base64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
        std::vector<uint8_t> back;
        EXPECT_TRUE(vl_base64Decode(c.out, &back)) << c.out;
        EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
    }
    std::vector<uint8_t> back;
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"})
        EXPECT_FALSE(vl_base64Decode(bad, &back)) << bad;
    // The example of the protocol's own text.
    EXPECT_EQ(vl_wsAcceptValue(GOOD_KEY), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct UpgradeCase {
    const char* name;
    std::string request;
    const char* status;   // the answer's status line
    bool protocolHeader;  // Sec-WebSocket-Protocol: binary in a 101
    size_t piece;         // sent in pieces of this many bytes (0: at once)
};

class WsUpgrade : public testing::TestWithParam<UpgradeCase> {};

TEST_P(WsUpgrade, AnswersTheOpeningRequest)
{
    const UpgradeCase& c = GetParam();
    WsSession s;
    s.clientSends(c.request, c.piece);
    const std::string answer = s.peer.receive();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status);
    const bool ok = std::string(c.status) == "HTTP/1.1 101 Switching Protocols";
    EXPECT_EQ(vl_wsState(s.ws), ok ? VL_WS_OPEN : VL_WS_FAILED);
    if (ok) {
        EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.find("Sec-WebSocket-Protocol: binary\r\n") != std::string::npos,
                  c.protocolHeader);
        EXPECT_EQ(vl_wsTarget(s.ws), "/websockify?k=abc");
    } else {
        EXPECT_STRNE(vl_wsWhy(s.ws), "");
    }
    EXPECT_TRUE(s.payload.empty());
}

const std::string big(9000, 'x');

// clang-format off
const UpgradeCase upgradeCases[] = {
    {"plain", upgradeRequest(""), "HTTP/1.1 101 Switching Protocols", false, 0},
    {"binary_protocol", upgradeRequest("Sec-WebSocket-Protocol: binary\r\n"), "HTTP/1.1 101 Switching Protocols", true, 0},
    {"binary_among_protocols", upgradeRequest("Sec-WebSocket-Protocol: base64\r\nSec-WebSocket-Protocol: Binary\r\n"), "HTTP/1.1 101 Switching Protocols", true, 0},
    {"byte_by_byte", upgradeRequest(""), "HTTP/1.1 101 Switching Protocols", false, 1},
    {"only_other_protocols", upgradeRequest("Sec-WebSocket-Protocol: base64, chat\r\n"), "HTTP/1.1 400 Bad Request", false, 0},
    {"no_upgrade_field", "GET /websockify HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 426 Upgrade Required", false, 0},
    {"version_8", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 426 Upgrade Required", false, 0},
    {"key_of_15_bytes", upgradeRequest("", "AAAAAAAAAAAAAAAAAAAA"), "HTTP/1.1 400 Bad Request", false, 0},
    {"key_not_base64", upgradeRequest("", "dGhlIHNhbXBsZSBub25jZQ=!"), "HTTP/1.1 400 Bad Request", false, 0},
    {"post", upgradeRequest("", GOOD_KEY, "POST /websockify HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", false, 0},
    {"http_1_0", upgradeRequest("", GOOD_KEY, "GET /websockify HTTP/1.0"), "HTTP/1.1 400 Bad Request", false, 0},
    {"no_host", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400 Bad Request", false, 0},
    {"garbage", std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), "HTTP/1.1 400 Bad Request", false, 0},
    {"head_too_large", upgradeRequest("X-Big: " + big + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large", false, 0},
    {"endless_head", big + big, "HTTP/1.1 431 Request Header Fields Too Large", false, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ws, WsUpgrade, testing::ValuesIn(upgradeCases),
                         [](const testing::TestParamInfo<UpgradeCase>& i) { return i.param.name; });

// A frame sequence from the client and what must come of it.
struct FrameCase {
    const char* name;
    std::vector<std::string> frames;
    std::string payload;                                   // the data passed on
    std::vector<std::pair<uint8_t, std::string>> answers;  // frames the server sent back
    VlWsState state;
};

class WsFrames : public testing::TestWithParam<std::tuple<FrameCase, size_t>> {};

std::string closeBody(uint16_t code, const std::string& reason = "")
{
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

TEST_P(WsFrames, PassesPayloadAndAnswersControlFrames)
{
    const FrameCase& c = std::get<0>(GetParam());
    VlWsLimits limits = vl_wsDefaultLimits();
    limits.maxFrame = 4096;
    limits.maxMessage = 6000;
    WsSession s(&limits);
    ASSERT_TRUE(s.open());
    std::string all;
    for (const std::string& f : c.frames)
        all += f;
    s.clientSends(all, std::get<1>(GetParam()));
    EXPECT_EQ(s.payloadText(), c.payload);
    std::vector<ServerFrame> got;
    ASSERT_TRUE(parseServerFrames(s.peer.receive(), &got));
    ASSERT_EQ(got.size(), c.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].opcode, c.answers[i].first) << i;
        EXPECT_EQ(got[i].payload, c.answers[i].second) << i;
        EXPECT_TRUE(got[i].fin);
    }
    EXPECT_EQ(vl_wsState(s.ws), c.state) << vl_wsWhy(s.ws);
}

const std::string k300(300, 'm');
const std::string k5000(5000, 'L');

// clang-format off
const FrameCase frameCases[] = {
    {"binary", {clientFrame(2, "RFB 003.008\n")}, "RFB 003.008\n", {}, VL_WS_OPEN},
    {"empty_binary", {clientFrame(2, "")}, "", {}, VL_WS_OPEN},
    {"length_of_16_bits", {clientFrame(2, k300)}, k300, {}, VL_WS_OPEN},
    {"length_of_64_bits_not_shortest", {clientFrame(2, k5000.substr(0, 4000), true, true, 8)}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"two_messages", {clientFrame(2, "ab", true, true, 0, 0x01020304), clientFrame(2, "cd", true, true, 0, 0xA0B0C0D0)}, "abcd", {}, VL_WS_OPEN},
    {"fragments_with_a_ping_between", {clientFrame(2, "ab", false), clientFrame(9, "hi"), clientFrame(0, "cd", false), clientFrame(0, "ef")}, "abcdef", {{10, "hi"}}, VL_WS_OPEN},
    {"message_over_its_bound_in_fragments", {clientFrame(2, k5000.substr(0, 3000), false), clientFrame(0, k5000.substr(0, 3001))}, k5000.substr(0, 3000), {{8, closeBody(1009)}}, VL_WS_FAILED},
    {"frame_over_its_bound", {clientFrame(2, k5000)}, "", {{8, closeBody(1009)}}, VL_WS_FAILED},
    {"unmasked", {clientFrame(2, "ab", true, false)}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"continuation_first", {clientFrame(0, "ab")}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"new_message_inside_fragments", {clientFrame(2, "ab", false), clientFrame(2, "cd")}, "ab", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"text", {clientFrame(1, "hello")}, "", {{8, closeBody(1003)}}, VL_WS_FAILED},
    {"reserved_bit", {std::string("\xC2\x80\0\0\0\0", 6)}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"unknown_opcode", {clientFrame(3, "")}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"length_not_shortest", {clientFrame(2, "ab", true, true, 2)}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"ping_of_125", {clientFrame(9, std::string(125, 'p'))}, "", {{10, std::string(125, 'p')}}, VL_WS_OPEN},
    {"ping_of_126", {clientFrame(9, std::string(126, 'p'))}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"fragmented_ping", {clientFrame(9, "p", false)}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"pong_unasked", {clientFrame(10, "x"), clientFrame(2, "z")}, "z", {}, VL_WS_OPEN},
    {"close_1000", {clientFrame(8, closeBody(1000, "bye")), clientFrame(2, "late")}, "", {{8, closeBody(1000)}}, VL_WS_CLOSED},
    {"close_empty", {clientFrame(8, "")}, "", {{8, ""}}, VL_WS_CLOSED},
    {"close_of_one_byte", {clientFrame(8, "x")}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"close_code_1005", {clientFrame(8, closeBody(1005))}, "", {{8, closeBody(1002)}}, VL_WS_FAILED},
    {"close_code_4000", {clientFrame(8, closeBody(4000))}, "", {{8, closeBody(4000)}}, VL_WS_CLOSED},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ws, WsFrames,
                         testing::Combine(testing::ValuesIn(frameCases), testing::Values(0, 1, 5)),
                         [](const testing::TestParamInfo<std::tuple<FrameCase, size_t>>& i) {
                             const size_t piece = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param).name) +
                                    (piece == 0 ? "_at_once"
                                                : "_in_pieces_of_" + std::to_string(piece));
                         });

TEST(WsFrame, OfA64BitLengthIsPassedOnWhole)
{
    WsSession s;
    ASSERT_TRUE(s.open());
    std::string p(70000, '\0');
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<char>(i % 251);
    const std::string frame = clientFrame(2, p);
    ASSERT_EQ(static_cast<uint8_t>(frame[1]), 0xFF);
    s.clientSends(frame, 4096);
    EXPECT_EQ(s.payloadText(), p);
    EXPECT_EQ(vl_wsState(s.ws), VL_WS_OPEN);
}

TEST(WsSend, FramesCarryThePayloadWithTheShortestHeader)
{
    WsSession s;
    ASSERT_TRUE(s.open());
    const size_t lengths[] = {0, 125, 126, 65535, 65536, 200000};
    const size_t headers[] = {2, 2, 4, 4, 10, 10};
    std::string want;
    for (size_t n : lengths) {
        std::string p(n, '\0');
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<char>(i * 7 + n);
        EXPECT_EQ(vl_wsSend(s.ws, reinterpret_cast<const uint8_t*>(p.data()), n, &s.out), 1);
        want += p;
    }
    s.peer.pump([](const uint8_t*, size_t) {}, &s.out, 0);
    std::string got;
    while (got.size() < want.size() + 50) {
        const std::string more = s.peer.receive(300);
        if (more.empty())
            break;
        got += more;
    }
    std::vector<ServerFrame> frames;
    ASSERT_TRUE(parseServerFrames(got, &frames));
    ASSERT_EQ(frames.size(), 6u);
    std::string payload;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[i].opcode, 2);
        EXPECT_EQ(frames[i].headerBytes, headers[i]) << lengths[i];
        EXPECT_EQ(frames[i].payload.size(), lengths[i]);
        payload += frames[i].payload;
    }
    EXPECT_EQ(payload, want);
}

TEST(WsClose, OursIsAnsweredOrTimesOut)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        WsSession s;
        ASSERT_TRUE(s.open());
        vl_wsClose(s.ws, 1001, "sender stopped", s.now, &s.out);
        EXPECT_EQ(vl_wsState(s.ws), VL_WS_CLOSING);
        s.peer.pump([](const uint8_t*, size_t) {}, &s.out, 0);
        std::vector<ServerFrame> frames;
        ASSERT_TRUE(parseServerFrames(s.peer.receive(), &frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 8);
        EXPECT_EQ(frames[0].payload, closeBody(1001, "sender stopped"));
        // Nothing more may be sent, and data still coming is dropped.
        EXPECT_EQ(vl_wsSend(s.ws, reinterpret_cast<const uint8_t*>("x"), 1, &s.out), 0);
        s.clientSends(clientFrame(2, "late"));
        if (answered)
            s.clientSends(clientFrame(8, closeBody(1001)));
        EXPECT_TRUE(s.payload.empty());
        EXPECT_EQ(vl_wsState(s.ws), answered ? VL_WS_CLOSED : VL_WS_CLOSING);
        EXPECT_EQ(vl_wsCheckTime(s.ws, s.now + 4999, &s.out),
                  answered ? VL_WS_CLOSED : VL_WS_CLOSING);
        EXPECT_EQ(vl_wsCheckTime(s.ws, s.now + 5000, &s.out),
                  answered ? VL_WS_CLOSED : VL_WS_FAILED);
        EXPECT_EQ(vl_wsPeerCloseCode(s.ws), answered ? 1001 : 0);
        EXPECT_TRUE(s.out.empty());
    }
}

// A slow client: the head or a frame dribbled in, one byte a second.
TEST(WsSlowClient, AHeadOrFrameTooSlowEndsTheConnection)
{
    {
        WsSession s;
        const std::string request = upgradeRequest("");
        for (size_t i = 0; i < 10; ++i, s.now += 1000) {
            s.clientSends(request.substr(i, 1));
            EXPECT_EQ(vl_wsCheckTime(s.ws, s.now, &s.out), VL_WS_HANDSHAKE);
        }
        EXPECT_EQ(vl_wsCheckTime(s.ws, s.now, &s.out), VL_WS_FAILED);
        s.peer.pump([](const uint8_t*, size_t) {}, &s.out, 0);
        EXPECT_EQ(s.peer.receive().substr(0, 24), "HTTP/1.1 408 Request Tim");
    }
    {
        WsSession s;
        ASSERT_TRUE(s.open());
        // Quiet between frames is fine: a viewer may send nothing for long.
        EXPECT_EQ(vl_wsCheckTime(s.ws, s.now + 60000, &s.out), VL_WS_OPEN);
        s.now += 60000;
        const std::string frame = clientFrame(2, "abcdefghijkl");
        for (size_t i = 0; i < 10; ++i, s.now += 1000) {
            s.clientSends(frame.substr(i, 1));
            EXPECT_EQ(vl_wsCheckTime(s.ws, s.now, &s.out), VL_WS_OPEN);
        }
        EXPECT_EQ(vl_wsCheckTime(s.ws, s.now, &s.out), VL_WS_FAILED);
        s.peer.pump([](const uint8_t*, size_t) {}, &s.out, 0);
        std::vector<ServerFrame> frames;
        ASSERT_TRUE(parseServerFrames(s.peer.receive(), &frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, closeBody(1008));
    }
}

}  // namespace
