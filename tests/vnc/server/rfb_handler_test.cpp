// The port handler over loopback TCP sockets, called directly the way the
// service loop calls it: the handshake bytes of each RFB version, the
// refusals, the client messages and their framing across receives, and the
// close paths.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "tests/vnc/server/server_test_support.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_colour_map.h"
#include "vnc/vnc_engine.h"

using enginetest::servedViewer;


namespace {

constexpr int32_t SRC_WIDTH = 1600;
constexpr int32_t SRC_HEIGHT = 1200;
constexpr int32_t V_WIDTH = 800;
constexpr int32_t V_HEIGHT = 600;

std::vector<uint8_t> sourceFrame(static_cast<size_t>(SRC_WIDTH) * SRC_HEIGHT * 4, 0x40);
std::vector<std::vector<int32_t>> pointerCalls;
std::vector<std::vector<int32_t>> keyCalls;

uint8_t* grabSource(void*, int32_t, int32_t, int32_t, int32_t) { return sourceFrame.data(); }
void onPointer(int32_t buttons, int32_t x, int32_t y) { pointerCalls.push_back({buttons, x, y}); }
void onKey(int32_t keySym, int32_t down) { keyCalls.push_back({keySym, down}); }

// The engine as vnc_serverMain leaves it, with no connection and no buffers.
void resetEngine(VncEngine& e)
{
    vnc_resetEngine(e);
    vnc_setDisplay(e, SRC_HEIGHT, SRC_WIDTH, 32, V_HEIGHT, V_WIDTH);
    vnc_setHandlers(e, onKey, onPointer, grabSource, nullptr, 50, 0);
}

const std::string SERVER_INIT_800x600 =
    bytes({0x03, 0x20, 0x02, 0x58, 0x20, 0x20, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
           0x00, 0xFF, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D}) +
    "VL_REMOTE_APP";

// A viewer that never reads: both socket buffers as small as they go and
// filled, so that what the server queues from now on stays in its memory.
// Returns the filler bytes sent, which the viewer may read back.
size_t fillPathToViewer(int serverSide, int client)
{
    int small = 4096;
    setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string filler(65536, 'f');
    size_t queued = 0;
    for (int round = 0; round < 100; ++round) {
        for (;;) {
            const ssize_t n =
                send(serverSide, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            queued += static_cast<size_t>(n);
        }
        pollfd entry{serverSide, POLLOUT, 0};
        if (poll(&entry, 1, 50) == 0) {
            break;
        }
    }
    return queued;
}

class RfbHandlerTest : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine, served as the port handler serves e

    void SetUp() override
    {
        pointerCalls.clear();
        keyCalls.clear();
        serverClosedByHandler = false;
        resetEngine(e);
        for (int i = 0; i < VL_MAX_PORTS; ++i) {
            table.srvSock[i] = -1;
            table.cliSock[i] = -1;
        }
        ASSERT_TRUE(test_tcpPair(&serverSide, &client));
    }

    void TearDown() override
    {
        if (table.cliSock[0] != -1) {
            close(table.cliSock[0]);
        } else if (serverSide != -1 && !serverClosedByHandler) {
            close(serverSide);
        }
        close(client);
        e.idleLimit = 0;
        vnc_handlePort(e, -1, nullptr, PORT_NOTIFY);  // frees record, stream, buffers
    }

    // The two connect notices of the service loop: before and after accept.
    void accept()
    {
        vnc_handlePort(e, 0, &table, PORT_NOTIFY);  // before the accept: nothing to start
        EXPECT_TRUE(e.sessions.empty());
        table.cliSock[0] = serverSide;
        EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_NOTIFY), 1);
        ASSERT_NE(servedViewer(e).connection, nullptr);
    }

    // The viewer sends bytes; the handler gets readable calls, each one
    // receive, until they are all read (more than one for over 1024 bytes).
    int32_t deliver(const std::string& data)
    {
        test_send(client, data);
        EXPECT_TRUE(test_waitReadable(serverSide));
        int32_t result = 1;
        do {
            result = vnc_handlePort(e, 0, &table, PORT_READABLE);
        } while (result == 1 && table.cliSock[0] != -1 && !data.empty() &&
                 !test_nothingWaiting(serverSide));
        if (table.cliSock[0] == -1) {
            serverClosedByHandler = true;
        }
        return result;
    }

    // What the service loop does with a readable result of 0.
    void endConnection()
    {
        vnc_handlePort(e, 0, nullptr, PORT_NOTIFY);
        close(table.cliSock[0]);
        table.cliSock[0] = -1;
        serverClosedByHandler = true;
    }

    std::string fromServer(size_t length) { return test_recvExactly(client, length); }

    int32_t state() const { return servedViewer(e).connection->state; }

    // Runs the 3.8 handshake up to state 4.
    void handshake()
    {
        accept();
        ASSERT_EQ(fromServer(12), "RFB 003.008\n");
        ASSERT_EQ(deliver("RFB 003.008\n"), 1);
        ASSERT_EQ(fromServer(2), bytes({1, 1}));
        ASSERT_EQ(deliver(bytes({1})), 1);
        ASSERT_EQ(fromServer(4), bytes({0, 0, 0, 0}));
        ASSERT_EQ(deliver(bytes({1})), 1);
        ASSERT_EQ(fromServer(37), SERVER_INIT_800x600);
        ASSERT_EQ(state(), 4);
    }

    ServerPortTable table{};
    int serverSide = -1;
    int client = -1;
    bool serverClosedByHandler = false;
};

TEST_F(RfbHandlerTest, HandshakeOf38SendsVersionSecurityResultAndServerInit)
{
    VlLogCapture log;
    accept();
    EXPECT_EQ(fromServer(12), "RFB 003.008\n");
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(servedViewer(e).fullRefresh, 1);

    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(serverSide, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);

    EXPECT_EQ(deliver("RFB 003.008\n"), 1);
    EXPECT_EQ(fromServer(2), bytes({1, 1}));
    EXPECT_EQ(state(), 2);
    servedViewer(e).useZlib = 1;
    EXPECT_EQ(deliver(bytes({1})), 1);
    EXPECT_EQ(fromServer(4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(servedViewer(e).useZlib, 0);
    EXPECT_EQ(deliver(bytes({0})), 1);  // ClientInit, shared flag 0
    EXPECT_EQ(fromServer(37), SERVER_INIT_800x600);
    EXPECT_EQ(state(), 4);
    EXPECT_EQ(servedViewer(e).useZlib, 0);  // no SetEncodings yet: raw
    EXPECT_EQ(servedViewer(e).connection->rxLen, 0);
    EXPECT_TRUE(test_nothingWaiting(client));
    EXPECT_EQ(log.text(), "");
}

TEST_F(RfbHandlerTest, ServerInitIsBuiltFromTheVirtualSizeAndSourceFormat)
{
    uint8_t buffer[64] = {};
    EXPECT_EQ(vnc_buildServerInit(e, buffer), 37);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 37), SERVER_INIT_800x600);

    vnc_setDisplay(e, 1080, 1920, 16, 400, 600);
    EXPECT_EQ(vnc_buildServerInit(e, buffer), 37);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 24),
              bytes({0x02, 0x58, 0x01, 0x90, 16, 16, 0, 0xFF, 0, 31, 0, 63,
                     0,    31,   11,   5,    0,  0,  0, 0,    0, 0,  0, 13}));
}

// Each viewer gets the exchange of the version it chose.
TEST_F(RfbHandlerTest, EachVersionGetsItsOwnSecurityExchange)
{
    struct VersionCase {
        const char* name;
        std::string version;
        std::string afterVersion;             // server bytes after the version
        std::vector<std::string> viewerThen;  // viewer sends, each a receive
        std::string beforeServerInit;         // server bytes before ServerInit
    };
    const VersionCase cases[] = {
        {"3.3", "RFB 003.003\n", bytes({0, 0, 0, 1}), {bytes({1})}, ""},
        {"3.5 as 3.3", "RFB 003.005\n", bytes({0, 0, 0, 1}), {bytes({1})}, ""},
        {"3.7", "RFB 003.007\n", bytes({1, 1}), {bytes({1}), bytes({1})}, ""},
        {"3.7 type and ClientInit joined", "RFB 003.007\n", bytes({1, 1}), {bytes({1, 1})}, ""},
        {"3.8", "RFB 003.008\n", bytes({1, 1}), {bytes({1}), bytes({1})}, bytes({0, 0, 0, 0})},
        {"3.889", "RFB 003.889\n", bytes({1, 1}), {bytes({1}), bytes({1})}, bytes({0, 0, 0, 0})},
        {"4.001", "RFB 004.001\n", bytes({1, 1}), {bytes({1}), bytes({1})}, bytes({0, 0, 0, 0})},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        VlLogCapture log;
        accept();
        ASSERT_EQ(fromServer(12), "RFB 003.008\n");
        ASSERT_EQ(deliver(c.version), 1);
        EXPECT_EQ(fromServer(c.afterVersion.size()), c.afterVersion);
        for (const std::string& part : c.viewerThen) {
            ASSERT_EQ(deliver(part), 1);
        }
        std::string expected = c.beforeServerInit + SERVER_INIT_800x600;
        EXPECT_EQ(fromServer(expected.size()), expected);
        EXPECT_EQ(state(), 4);
        EXPECT_TRUE(test_nothingWaiting(client));
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(RfbHandlerTest, RefusalsLogTheirLineAndEndTheConnection)
{
    struct RefusalCase {
        const char* name;
        std::vector<std::string> before;  // accepted receives first
        std::string bad;
        std::string line;
    };
    const RefusalCase cases[] = {
        {"RFX", {}, "RFX 003.008\n", "Error of supported version ...\n"},
        {"correct prefix so far waits", {}, "RF", ""},
        {"short garbage", {}, "XY", "Error of supported version ...\n"},
        {"security type 2", {"RFB 003.008\n"}, bytes({2}), "Error of security type ...\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        accept();
        fromServer(12);
        for (const std::string& part : c.before) {
            ASSERT_EQ(deliver(part), 1);
        }
        VlLogCapture log;
        int32_t result = deliver(c.bad);
        EXPECT_EQ(log.text(), c.line);
        EXPECT_EQ(result, c.line.empty() ? 1 : 0);
        if (result == 0) {
            endConnection();
            EXPECT_EQ(servedViewer(e).connection, nullptr);
        }
    }
}

TEST_F(RfbHandlerTest, ProtocolVersionSplitOverTwoReceivesIsCompleted)
{
    accept();
    fromServer(12);
    EXPECT_EQ(deliver("RFB 00"), 1);
    EXPECT_EQ(state(), 1);
    EXPECT_TRUE(test_nothingWaiting(client));
    EXPECT_EQ(deliver("3.008\n"), 1);
    EXPECT_EQ(fromServer(2), bytes({1, 1}));
    EXPECT_EQ(state(), 2);
}

const std::string PIXEL_FORMAT_16 = msgSetPixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0);
const std::string ENCODINGS_ZLIB = msgSetEncodings({0, 6, -223});
// Incremental: the tests of framing leave the update to the next tick (a
// non-incremental request is answered at once, see rfb_rules_test).
const std::string UPDATE_REQUEST = msgUpdateRequest(1, 0, 0, V_WIDTH, V_HEIGHT);

void expectRunningWith16BitZlib(const VncEngine& e, int32_t sock)
{
    ASSERT_NE(servedViewer(e).connection, nullptr);
    EXPECT_EQ(servedViewer(e).connection->state, 5);
    EXPECT_EQ(servedViewer(e).connection->rxLen, 0);
    EXPECT_EQ(servedViewer(e).clientFormat.bpp, 16);
    EXPECT_EQ(servedViewer(e).clientFormat.depth, 16);
    EXPECT_EQ(servedViewer(e).clientFormat.trueColour, 1);
    EXPECT_EQ(servedViewer(e).clientFormat.redMax, 31);
    EXPECT_EQ(servedViewer(e).clientFormat.greenMax, 63);
    EXPECT_EQ(servedViewer(e).clientFormat.blueMax, 31);
    EXPECT_EQ(servedViewer(e).clientFormat.redShift, 11);
    EXPECT_EQ(servedViewer(e).clientFormat.greenShift, 5);
    EXPECT_EQ(servedViewer(e).clientFormat.blueShift, 0);
    EXPECT_EQ(servedViewer(e).fbSize, V_WIDTH * V_HEIGHT * 2);
    EXPECT_NE(servedViewer(e).vFrame, nullptr);
    EXPECT_NE(servedViewer(e).sendBuf, nullptr);
    EXPECT_NE(e.screen.prevFrame, nullptr);
    EXPECT_NE(servedViewer(e).colourTable, nullptr);
    EXPECT_EQ(servedViewer(e).useZlib, 1);
    EXPECT_NE(servedViewer(e).zlibIn, nullptr);
    EXPECT_EQ(servedViewer(e).fullRefresh, 1);
    EXPECT_EQ(servedViewer(e).waitMs, 0);
    EXPECT_EQ(servedViewer(e).clientSock, sock);
}

TEST_F(RfbHandlerTest, PixelFormatEncodingsAndRequestInOneReceive)
{
    handshake();
    VlLogCapture log;
    EXPECT_EQ(deliver(PIXEL_FORMAT_16 + ENCODINGS_ZLIB + UPDATE_REQUEST), 1);
    expectRunningWith16BitZlib(e, serverSide);
    ASSERT_EQ(pointerCalls.size(), 1u);
    EXPECT_EQ(pointerCalls[0], (std::vector<int32_t>{255, SRC_WIDTH, SRC_HEIGHT}));
    EXPECT_EQ(log.text(), "");
}

// ClientInit in the same receive as what follows it: the bytes after the
// shared flag are the viewer's first messages, framed like any others.
TEST_F(RfbHandlerTest, ClientInitJoinedWithTheNextMessagesStartsTheViewer)
{
    const std::string messages = PIXEL_FORMAT_16 + ENCODINGS_ZLIB + UPDATE_REQUEST;
    const struct {
        const char* name;
        std::vector<std::string> receives;  // the viewer's bytes after the version is sent
        std::string fromServer;             // what the server sends in answer
    } cases[] = {
        {"ClientInit and messages",
         {"RFB 003.008\n", bytes({1}), bytes({1}) + messages},
         bytes({1, 1, 0, 0, 0, 0}) + SERVER_INIT_800x600},
        {"whole 3.8 handshake at once",
         {"RFB 003.008\n" + bytes({1, 1}) + messages},
         bytes({1, 1, 0, 0, 0, 0}) + SERVER_INIT_800x600},
        {"whole 3.3 handshake at once",
         {"RFB 003.003\n" + bytes({0}) + messages},
         bytes({0, 0, 0, 1}) + SERVER_INIT_800x600},
        {"ClientInit and half a message",
         {"RFB 003.008\n", bytes({1}), bytes({1}) + messages.substr(0, 7), messages.substr(7)},
         bytes({1, 1, 0, 0, 0, 0}) + SERVER_INIT_800x600},
        {"shared flag 7",
         {"RFB 003.008\n", bytes({1}), bytes({7}) + messages},
         bytes({1, 1, 0, 0, 0, 0}) + SERVER_INIT_800x600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pointerCalls.clear();
        VlLogCapture log;
        accept();
        ASSERT_EQ(fromServer(12), "RFB 003.008\n");
        for (const std::string& part : c.receives) {
            ASSERT_EQ(deliver(part), 1) << log.text();
        }
        EXPECT_EQ(fromServer(c.fromServer.size()), c.fromServer);
        expectRunningWith16BitZlib(e, serverSide);
        EXPECT_EQ(pointerCalls.size(), 1u);
        EXPECT_EQ(log.text(), "");
    }
}

// The same bytes cut at every offset into two receives.
TEST_F(RfbHandlerTest, MessagesSplitAtAnyOffsetAreCompletedByTheNextReceive)
{
    const std::string all = PIXEL_FORMAT_16 + ENCODINGS_ZLIB + UPDATE_REQUEST;
    for (size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        TearDown();
        SetUp();
        handshake();
        VlLogCapture log;
        ASSERT_EQ(deliver(all.substr(0, cut)), 1);
        ASSERT_EQ(deliver(all.substr(cut)), 1);
        expectRunningWith16BitZlib(e, serverSide);
        EXPECT_EQ(log.text(), "");
    }
}

// A long stream of every message type, delivered in random pieces (fixed
// seeds): the same effects whatever the cuts.
TEST_F(RfbHandlerTest, StreamOfAllMessagesInRandomPieces)
{
    std::vector<int32_t> encodings(300, -100);
    encodings[123] = 6;
    const std::string stream = PIXEL_FORMAT_16 + msgSetEncodings(encodings) +
                               msgCutText(std::string(2000, '\x03')) + msgKeyEvent(1, 0x61) +
                               msgPointerEvent(1, 400, 300) + UPDATE_REQUEST + msgCutText("") +
                               msgPointerEvent(0, 10, 10) + msgKeyEvent(0, 0x61);
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        handshake();
        VlLogCapture log;
        srand(seed);
        size_t from = 0;
        while (from < stream.size()) {
            size_t piece = 1 + static_cast<size_t>(rand()) % 700;
            ASSERT_EQ(deliver(stream.substr(from, piece)), 1);
            from += piece;
        }
        expectRunningWith16BitZlib(e, serverSide);
        EXPECT_EQ(pointerCalls, (std::vector<std::vector<int32_t>>{
                                    {255, SRC_WIDTH, SRC_HEIGHT}, {1, 800, 600}, {0, 20, 20}}));
        EXPECT_EQ(keyCalls, (std::vector<std::vector<int32_t>>{{0x61, 1}, {0x61, 0}}));
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(RfbHandlerTest, SetEncodingsLongerThanTheReceiveBuffer)
{
    handshake();
    std::vector<int32_t> encodings;
    for (int i = 0; i < 400; ++i) {
        encodings.push_back(-300 + i);  // pseudo-encodings, none of them 6
    }
    encodings.push_back(6);
    std::string message = msgSetEncodings(encodings) + UPDATE_REQUEST;
    ASSERT_GT(message.size(), 1024u);
    EXPECT_EQ(deliver(PIXEL_FORMAT_16), 1);
    servedViewer(e).fullRefresh = 0;
    // In three pieces that cut encodings in the middle.
    EXPECT_EQ(deliver(message.substr(0, 601)), 1);
    EXPECT_EQ(servedViewer(e).zlibIn, nullptr);
    EXPECT_EQ(servedViewer(e).fullRefresh, 0);
    EXPECT_EQ(deliver(message.substr(601, 1000)), 1);
    EXPECT_EQ(servedViewer(e).fullRefresh, 0);
    EXPECT_EQ(deliver(message.substr(1601)), 1);
    expectRunningWith16BitZlib(e, serverSide);
}

TEST_F(RfbHandlerTest, SetEncodingsWithoutEntriesAllocatesNothingButRefreshes)
{
    handshake();
    EXPECT_EQ(deliver(PIXEL_FORMAT_16), 1);
    servedViewer(e).fullRefresh = 0;
    EXPECT_EQ(deliver(msgSetEncodings({})), 1);
    EXPECT_EQ(servedViewer(e).zlibIn, nullptr);
    EXPECT_EQ(servedViewer(e).fullRefresh, 1);
    EXPECT_EQ(deliver(msgSetEncodings({0, 5, 16})), 1);  // no zlib listed
    EXPECT_EQ(servedViewer(e).zlibIn, nullptr);
}

TEST_F(RfbHandlerTest, ClientCutTextIsSkippedByItsLength)
{
    // Text made of bytes that would read as PointerEvents and unknown types.
    const std::string text(3000, '\x05');
    struct CutCase {
        const char* name;
        std::vector<size_t> cuts;  // receive boundaries within the bytes
    };
    const CutCase cases[] = {
        {"one receive, short text", {}},
        {"header split", {3}},
        {"text spans receives", {100, 1100, 2100}},
        {"request split after the text", {3008 + 4}},
    };
    for (bool shortText : {true, false}) {
        for (const CutCase& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(shortText);
            TearDown();
            SetUp();
            handshake();
            ASSERT_EQ(deliver(PIXEL_FORMAT_16), 1);
            pointerCalls.clear();
            std::string all = msgCutText(shortText ? std::string("hello") : text) + UPDATE_REQUEST;
            VlLogCapture log;
            size_t from = 0;
            for (size_t cut : c.cuts) {
                if (cut >= all.size()) {
                    continue;
                }
                ASSERT_EQ(deliver(all.substr(from, cut - from)), 1);
                from = cut;
            }
            ASSERT_EQ(deliver(all.substr(from)), 1);
            EXPECT_EQ(state(), 5);
            EXPECT_TRUE(pointerCalls.empty());
            EXPECT_EQ(log.text(), "");
            EXPECT_EQ(servedViewer(e).connection->rxLen, 0);
        }
    }
}

TEST_F(RfbHandlerTest, ClientCutTextWithTheHighLengthBitEndsTheConnection)
{
    handshake();
    VlLogCapture log;
    EXPECT_EQ(deliver(bytes({6, 0, 0, 0}) + be32(0x80000010u) + UPDATE_REQUEST), 0);
    EXPECT_EQ(log.text(), "ClientCutText of length 0x80000010 refused\n");
    EXPECT_TRUE(e.sessions.empty()) << "the session ends with the refusal, its request unread";
}

TEST_F(RfbHandlerTest, UnknownTypeDropsTheRestOfTheReceive)
{
    handshake();
    VlLogCapture log;
    EXPECT_EQ(deliver(bytes({7, 1, 2, 3}) + UPDATE_REQUEST), 1);
    EXPECT_EQ(log.text(), "Discard the rest of message\n");
    EXPECT_EQ(state(), 4);
    EXPECT_EQ(servedViewer(e).connection->rxLen, 0);
    // The next receive is parsed from its first byte again.
    EXPECT_EQ(deliver(UPDATE_REQUEST), 1);
    EXPECT_EQ(state(), 5);
}

TEST_F(RfbHandlerTest, PointerEventIsScaledToSourcePixelsAndHastensTheNextCheck)
{
    handshake();
    ASSERT_EQ(deliver(PIXEL_FORMAT_16 + UPDATE_REQUEST), 1);
    pointerCalls.clear();
    servedViewer(e).waitMs = 50;
    servedViewer(e).quietSinceMs = vl_nowMs() - 5000;
    EXPECT_EQ(deliver(msgPointerEvent(3, 400, 300)), 1);
    EXPECT_EQ(servedViewer(e).buttonMask, 3);
    EXPECT_EQ(servedViewer(e).pointerX, 800);
    EXPECT_EQ(servedViewer(e).pointerY, 600);
    ASSERT_EQ(pointerCalls.size(), 1u);
    EXPECT_EQ(pointerCalls[0], (std::vector<int32_t>{3, 800, 600}));
    EXPECT_EQ(servedViewer(e).waitMs, 0);
    EXPECT_LT(vl_nowMs() - servedViewer(e).quietSinceMs, 5000u);

    // A wide source: the product of position and source size passes 2^31.
    vnc_setDisplay(e, 50000, 65535, 32, 20000, 40000);
    EXPECT_EQ(deliver(msgPointerEvent(0, 39999, 19999)), 1);
    EXPECT_EQ(servedViewer(e).pointerX, 65533);
    EXPECT_EQ(servedViewer(e).pointerY, 49997);
    vnc_setDisplay(e, SRC_HEIGHT, SRC_WIDTH, 32, V_HEIGHT, V_WIDTH);

    servedViewer(e).waitMs = 50;
    servedViewer(e).quietSinceMs = vl_nowMs() - 5000;
    EXPECT_EQ(deliver(msgKeyEvent(1, 0xff50)), 1);
    EXPECT_EQ(servedViewer(e).keyDown, 1);
    EXPECT_EQ(servedViewer(e).keySym, 0xff50);
    ASSERT_EQ(keyCalls.size(), 1u);
    EXPECT_EQ(keyCalls[0], (std::vector<int32_t>{0xff50, 1}));
    EXPECT_EQ(servedViewer(e).waitMs, 0);
    EXPECT_LT(vl_nowMs() - servedViewer(e).quietSinceMs, 5000u);
}

TEST_F(RfbHandlerTest, RequestWithoutPixelFormatIsServedInTheAnnouncedFormat)
{
    handshake();
    EXPECT_EQ(deliver(msgSetEncodings({6}) + UPDATE_REQUEST), 1);
    EXPECT_EQ(state(), 5);
    EXPECT_EQ(servedViewer(e).clientFormat.bpp, 32);
    EXPECT_EQ(servedViewer(e).clientFormat.depth, 32);
    EXPECT_EQ(servedViewer(e).clientFormat.redMax, 255);
    EXPECT_EQ(servedViewer(e).clientFormat.redShift, 0);
    EXPECT_EQ(servedViewer(e).clientFormat.greenShift, 8);
    EXPECT_EQ(servedViewer(e).clientFormat.blueShift, 16);
    EXPECT_EQ(servedViewer(e).fbSize, V_WIDTH * V_HEIGHT * 4);
    EXPECT_NE(servedViewer(e).vFrame, nullptr);
    EXPECT_NE(servedViewer(e).sendBuf, nullptr);
    EXPECT_NE(e.screen.prevFrame, nullptr);
    EXPECT_NE(servedViewer(e).zlibIn, nullptr) << "zlib listed before the request stays in use";
    EXPECT_EQ(servedViewer(e).clientSock, serverSide);
}

// The next viewer starts afresh: a request without SetPixelFormat is served
// in the announced format, not the format, encodings and socket of the
// viewer before it.
TEST_F(RfbHandlerTest, ViewerWithoutPixelFormatDoesNotInheritTheLastViewersFormat)
{
    handshake();
    ASSERT_EQ(deliver(PIXEL_FORMAT_16 + ENCODINGS_ZLIB + UPDATE_REQUEST), 1);
    ASSERT_EQ(servedViewer(e).clientFormat.bpp, 16);
    shutdown(client, SHUT_WR);
    ASSERT_EQ(deliver(""), 1);  // the first viewer leaves
    close(client);
    EXPECT_EQ(table.cliSock[0], -1);

    ASSERT_TRUE(test_tcpPair(&serverSide, &client));
    serverClosedByHandler = false;
    handshake();
    EXPECT_EQ(deliver(UPDATE_REQUEST), 1);
    EXPECT_EQ(state(), 5);
    EXPECT_EQ(servedViewer(e).clientFormat.bpp, 32);
    EXPECT_EQ(servedViewer(e).clientFormat.redShift, 0);
    EXPECT_EQ(servedViewer(e).clientFormat.blueShift, 16);
    EXPECT_EQ(servedViewer(e).fbSize, V_WIDTH * V_HEIGHT * 4);
    EXPECT_EQ(servedViewer(e).zlibIn, nullptr) << "this viewer never listed zlib";
    EXPECT_EQ(servedViewer(e).clientSock, serverSide);
}

TEST_F(RfbHandlerTest, PixelFormatOtherThan8_16_32BitsEndsTheConnection)
{
    for (int bpp : {24, 0, 12}) {
        SCOPED_TRACE(bpp);
        TearDown();
        SetUp();
        handshake();
        VlLogCapture log;
        EXPECT_EQ(deliver(msgSetPixelFormat(bpp, 24, 0, 1, 255, 255, 255, 16, 8, 0)), 0);
        EXPECT_EQ(log.text(),
                  "Pixel format of " + std::to_string(bpp) + " bits per pixel not supported\n");
    }
}

// Colour-map mode at 8 bits per pixel: the fixed 3-3-2 map goes out with the
// pixel format's answer, before any update, and pixels become its indices.
TEST_F(RfbHandlerTest, ColourMapModeSendsTheMapAndTranslatesToIndices)
{
    handshake();
    VlLogCapture log;
    ASSERT_EQ(deliver(msgSetPixelFormat(8, 8, 0, 0, 0, 0, 0, 0, 0, 0)), 1);
    const std::string map = fromServer(6 + 256 * 6);
    EXPECT_EQ(map.substr(0, 6), bytes({1, 0, 0, 0, 1, 0}));  // type 1, first 0, 256 colours
    auto entry = [&](int index) { return map.substr(6 + static_cast<size_t>(index) * 6, 6); };
    EXPECT_EQ(entry(0), bytes({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(entry(0xE0), bytes({0xFF, 0xFF, 0, 0, 0, 0}));        // red 7
    EXPECT_EQ(entry(0x1C), bytes({0, 0, 0xFF, 0xFF, 0, 0}));        // green 7
    EXPECT_EQ(entry(0x03), bytes({0, 0, 0, 0, 0xFF, 0xFF}));        // blue 3
    EXPECT_EQ(entry(0x24), bytes({0x24, 0x92, 0x24, 0x92, 0, 0}));  // red 1, green 1
    EXPECT_EQ(entry(0xFF), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(test_nothingWaiting(client));
    EXPECT_EQ(log.text(), "");

    // The source is 0x40 in blue, green and red: red 1, green 1, blue 0.
    ASSERT_EQ(deliver(UPDATE_REQUEST), 1);
    vnc_checkFrame(e, servedViewer(e), 1);
    ASSERT_NE(servedViewer(e).vFrame, nullptr);
    EXPECT_EQ(servedViewer(e).vFrame[0], 0x24);
    EXPECT_EQ(servedViewer(e).vFrame[V_WIDTH * V_HEIGHT - 1], 0x24);

    // A change of the pixel format to a true-colour one sends no map.
    ASSERT_EQ(deliver(PIXEL_FORMAT_16), 1);
    EXPECT_TRUE(test_nothingWaiting(client));
}

TEST_F(RfbHandlerTest, ColourMapModeAtOtherPixelSizesEndsTheConnection)
{
    for (int bpp : {16, 32}) {
        SCOPED_TRACE(bpp);
        TearDown();
        SetUp();
        handshake();
        VlLogCapture log;
        EXPECT_EQ(deliver(msgSetPixelFormat(bpp, bpp, 0, 0, 0, 0, 0, 0, 0, 0)), 0);
        EXPECT_EQ(log.text(),
                  "Colour-map mode at " + std::to_string(bpp) + " bits per pixel not supported\n");
        EXPECT_TRUE(test_nothingWaiting(client));
    }
}

// A 0-byte receive (the viewer closed) in each state ends its session: the
// slot is cleared, the socket closed, the session and its stream freed (the
// sanitizer's leak check would catch a stream left open).
TEST_F(RfbHandlerTest, ViewerCloseInEveryStateEndsItsSession)
{
    const std::vector<std::string> steps = {"RFB 003.008\n", bytes({1}), bytes({1}),
                                            PIXEL_FORMAT_16 + ENCODINGS_ZLIB, UPDATE_REQUEST};
    for (size_t reached = 0; reached <= steps.size(); ++reached) {
        SCOPED_TRACE(reached);
        TearDown();
        SetUp();
        accept();
        fromServer(12);
        for (size_t i = 0; i < reached; ++i) {
            ASSERT_EQ(deliver(steps[i]), 1);
        }
        if (reached >= 4) {
            vnc_deflateStart(&servedViewer(e).deflate, 5);
            servedViewer(e).zlibReady = 1;
        }
        shutdown(client, SHUT_WR);
        EXPECT_EQ(deliver(""), 1);
        EXPECT_EQ(table.cliSock[0], -1);
        EXPECT_TRUE(e.sessions.empty());
        EXPECT_TRUE(test_peerClosed(client));
        if (reached >= 4) {
            EXPECT_NE(e.screen.prevFrame, nullptr) << "the compared frame is the screen's";
        }
    }
}

// The close notice of the slot ends the slot's session, and a closed port
// (slot -1 without a table) ends every session and frees the compared frame.
TEST_F(RfbHandlerTest, ClosePathEndsTheSlotsSessionAndAClosedPortEndsAll)
{
    handshake();
    ASSERT_EQ(deliver(PIXEL_FORMAT_16 + ENCODINGS_ZLIB + UPDATE_REQUEST), 1);
    vnc_deflateStart(&servedViewer(e).deflate, 5);
    servedViewer(e).zlibReady = 1;

    // An error close of the slot: the session and its stream go.
    EXPECT_EQ(vnc_handlePort(e, 0, nullptr, PORT_NOTIFY), 1);
    EXPECT_TRUE(e.sessions.empty());
    EXPECT_NE(e.screen.prevFrame, nullptr);

    // The loop closes the socket; a new viewer comes and the port closes.
    close(serverSide);
    table.cliSock[0] = -1;
    close(client);
    ASSERT_TRUE(test_tcpPair(&serverSide, &client));
    handshake();
    ASSERT_EQ(deliver(PIXEL_FORMAT_16 + UPDATE_REQUEST), 1);
    EXPECT_EQ(vnc_handlePort(e, -1, nullptr, PORT_NOTIFY), 1);
    EXPECT_TRUE(e.sessions.empty());
    EXPECT_EQ(e.screen.prevFrame, nullptr);
}

// A path to the viewer that takes nothing does not hold the loop: the
// version waits in the queue, and the loop's watch writes it once the viewer
// reads.
TEST_F(RfbHandlerTest, VersionWaitsInTheQueueUntilThePathHasRoom)
{
    const size_t queued = fillPathToViewer(serverSide, client);
    VlLogCapture log;
    vnc_handlePort(e, 0, &table, PORT_NOTIFY);  // before the accept
    table.cliSock[0] = serverSide;
    EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_NOTIFY), 1);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(table.cliSock[0], serverSide);
    EXPECT_TRUE(vnc_outputPending(servedViewer(e)));
    EXPECT_EQ(vl_watchEvents(serverSide), POLLOUT);

    EXPECT_EQ(fromServer(queued), std::string(queued, 'f'));
    for (int i = 0; i < 20 && vnc_outputPending(servedViewer(e)); ++i) {
        vl_serverIterate(100, 0);  // without a port table: the watches only
    }
    EXPECT_EQ(fromServer(12), "RFB 003.008\n");
    EXPECT_EQ(vl_watchEvents(serverSide), 0) << "the wait ends with the queue";
}

// A viewer whose connection is reset (an abortive close) ends with one whole
// line, so that the loop's line after it starts on a line of its own.
TEST_F(RfbHandlerTest, ResetConnectionEndsWithOneWholeLine)
{
    handshake();
    ASSERT_EQ(deliver(UPDATE_REQUEST), 1);
    // Unread data and a zero linger time make close() send a reset.
    test_send(serverSide, "unread");
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ASSERT_EQ(close(client), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);  // for TearDown
    EXPECT_TRUE(test_waitReadable(serverSide));
    VlLogCapture log;
    EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_READABLE), 0);
    EXPECT_EQ(log.text(), "recv() failed\n");
}

// The socket takes this many more bytes, then every send fails.
size_t sendRoom = 0;
int32_t sendThenFail(int32_t sock, const void* buffer, int32_t length, int32_t)
{
    if (sendRoom == 0) {
        errno = EPIPE;
        return -1;
    }
    const size_t piece = std::min(sendRoom, static_cast<size_t>(length));
    const ssize_t sent = send(sock, buffer, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    sendRoom -= sent > 0 ? static_cast<size_t>(sent) : 0;
    return static_cast<int32_t>(sent);
}

// A handshake message the socket refuses ends the connection with the
// message's own line, ended, so that the next line starts on its own.
TEST_F(RfbHandlerTest, RefusedHandshakeMessageLogsItsWholeLine)
{
    struct SendFailCase {
        const char* name;
        size_t room;                          // bytes the socket takes first
        std::vector<std::string> viewerSays;  // each a receive, the last one answered
        std::string line;
    };
    const SendFailCase cases[] = {
        {"version", 0, {}, "VL_VNC_VERSION failed\n"},
        {"3.8 security types", 12, {"RFB 003.008\n"}, "VL_VNC_SECURE_SUPPORT failed\n"},
        {"3.3 chosen type", 12, {"RFB 003.003\n"}, "VL_VNC_SECURE_SUPPORT failed\n"},
        {"3.8 security result",
         12 + 2,
         {"RFB 003.008\n", bytes({1})},
         "VL_VNC_SECURE_SUPPORT failed\n"},
        {"server init",
         12 + 2 + 4,
         {"RFB 003.008\n", bytes({1}), bytes({1})},
         "Server init msg failed\n"},
    };
    for (const SendFailCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sendRoom = c.room;
        VncSendFunction previous = vnc_setSendFunction(sendThenFail);
        VlLogCapture log;
        vnc_handlePort(e, 0, &table, PORT_NOTIFY);  // before the accept
        table.cliSock[0] = serverSide;
        const int32_t accepted = vnc_handlePort(e, 0, &table, PORT_NOTIFY);
        int32_t result = accepted;
        for (const std::string& part : c.viewerSays) {
            ASSERT_EQ(result, 1);
            result = deliver(part);
        }
        vnc_setSendFunction(previous);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log.text(), c.line);
        if (table.cliSock[0] == -1) {
            serverClosedByHandler = true;  // the version's failure closes at once
        } else {
            endConnection();
        }
    }
}

TEST_F(RfbHandlerTest, TicksBeforeRunningOnlyRetryTheVersion)
{
    accept();
    fromServer(12);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_TICK), 1);
    }
    EXPECT_TRUE(test_nothingWaiting(client));
    EXPECT_EQ(state(), 1);
}

}  // namespace

namespace {

uint32_t floodNow = 0;
uint32_t floodClock() { return floodNow; }

class RfbFloodTest : public RfbHandlerTest {
protected:
    void SetUp() override
    {
        RfbHandlerTest::SetUp();
        floodNow = 1000;
        vl_setClock(floodClock);
        // The engine asks the process's table to close a socket it drops.
        savedTable = pVlServerCleint;
        pVlServerCleint = &table;
    }
    void TearDown() override
    {
        pVlServerCleint = savedTable;
        vl_setClock(nullptr);
        RfbHandlerTest::TearDown();
    }
    size_t queued() const { return servedViewer(e).outBuf.size() - servedViewer(e).outSent; }
    ServerPortTable* savedTable = nullptr;
};

// A viewer that streams format changes and never reads keeps at most one
// colour map queued, however long it goes on, and is dropped once its
// output has not moved for the stall limit, although it never asked for an
// update; the queue's memory goes with it.
TEST_F(RfbFloodTest, FormatFloodQueuesOneColourMapAndEndsAtTheStallLimit)
{
    handshake();
    fillPathToViewer(serverSide, client);
    const std::string colourMap = msgSetPixelFormat(8, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    std::string flood;
    for (int i = 0; i < 500; ++i) {
        flood += colourMap + colourMap + PIXEL_FORMAT_16;
    }
    for (int round = 0; round < 8; ++round) {
        ASSERT_EQ(deliver(flood), 1);
        ASSERT_NE(servedViewer(e).connection, nullptr);
        EXPECT_LE(queued(), static_cast<size_t>(VNC_COLOUR_MAP_MESSAGE_SIZE));
    }
    ASSERT_GT(queued(), 0u) << "the socket must be full for the test to mean anything";
    EXPECT_EQ(state(), 4);

    VlLogCapture log;
    floodNow += VNC_STALL_LIMIT_MS - 1;
    EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_TICK), 1);
    EXPECT_NE(servedViewer(e).connection, nullptr);
    floodNow += 1;
    EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_TICK), 1);
    EXPECT_EQ(log.text(), "Viewer " + std::to_string(serverSide) +
                              " dropped: it took no data for " +
                              std::to_string(VNC_STALL_LIMIT_MS) + " ms\n");
    EXPECT_EQ(servedViewer(e).connection, nullptr);
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_EQ(servedViewer(e).outBuf.capacity(), 0u);
    serverClosedByHandler = true;
}

// Whatever is queued, one viewer never holds more than the bound: the
// message that would pass it ends the viewer with its line instead.
TEST_F(RfbFloodTest, OutputPastTheBoundEndsTheViewer)
{
    handshake();
    ASSERT_EQ(deliver(PIXEL_FORMAT_16), 1);
    fillPathToViewer(serverSide, client);

    const std::vector<uint8_t> block(1 << 20, 0x5A);
    const size_t limit = vnc_outputLimit(servedViewer(e));
    ASSERT_GE(limit, VNC_OUTPUT_LIMIT);
    VlLogCapture log;
    size_t offered = 0;
    while (servedViewer(e).connection != nullptr && offered <= limit + block.size()) {
        const bool taken =
            vnc_queueOutput(e, servedViewer(e), block.data(), static_cast<int32_t>(block.size()));
        EXPECT_EQ(taken, servedViewer(e).connection != nullptr);
        EXPECT_LE(queued(), limit);
        offered += block.size();
    }
    EXPECT_EQ(servedViewer(e).connection, nullptr);
    EXPECT_GT(offered, limit);
    EXPECT_NE(log.text().find("Viewer " + std::to_string(serverSide) +
                              " dropped: it took too little of its output ("),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().back(), '\n');
    EXPECT_EQ(table.cliSock[0], -1);
    EXPECT_EQ(servedViewer(e).outBuf.capacity(), 0u);
    serverClosedByHandler = true;
}

}  // namespace
