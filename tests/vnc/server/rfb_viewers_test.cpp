// Several viewers on one screen, the server as vnc_serverMain starts it and
// the real service loop running on this thread (its clock moved by hand):
// libvncclient viewers in formats and encodings of their own all show the
// screen exactly and follow its changes, also while another viewer has
// stopped reading; raw sockets probe the viewer limit (replace, refuse with
// a reason, watch alone, the keeper's place, newcomers in their handshake)
// and the request rules of each viewer with another one beside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_changes.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/support/loopback.h"
#include "tests/vnc/server/rfb_client_viewer.h"
#include "tests/vnc/server/server_start_support.h"
#include "tests/vnc/server/server_test_support.h"
#include "tests/vnc/server/test_frame_source.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"
#include "vnc/vnc_tight.h"
#include "vnc/vnc_wire.h"

using rfbclient::Viewer;
using rfbclient::ViewerFormat;

namespace {

constexpr int SRC_WIDTH = 640;
constexpr int SRC_HEIGHT = 480;
constexpr int V_WIDTH = 400;  // -s 300x400
constexpr int V_HEIGHT = 300;
const rfbclient::Geometry GEOMETRY{SRC_WIDTH, SRC_HEIGHT, V_WIDTH, V_HEIGHT};

constexpr uint32_t KEEPER_ADDRESS = 0x7f000001;  // 127.0.0.1
constexpr uint32_t OTHER_ADDRESS = 0x7f000002;   // 127.0.0.2

uint32_t manualNow = 1000;
uint32_t manualClock() { return manualNow; }

void quietClientLog(const char*, ...) {}

// The screen's change reports, for the cases with a source that reports.
CaptureChanges reported{};
int32_t takeReported(void*, CaptureChanges* out)
{
    *out = reported;
    reported = CaptureChanges{};
    return 1;
}

// Paints the source rectangle with a pattern of its own per seed, and
// reports it.
void paintSource(int x, int y, int width, int height, int seed)
{
    capture_addChange(&reported, CaptureRect{x, y, x + width, y + height});
    uint8_t* source = capture_grab();
    for (int sy = y; sy < y + height; ++sy) {
        for (int sx = x; sx < x + width; ++sx) {
            uint8_t* p = source + (static_cast<size_t>(sy) * SRC_WIDTH + sx) * 4;
            p[0] = static_cast<uint8_t>(sx * (seed + 1));
            p[1] = static_cast<uint8_t>(0x20 * seed + sy);
            p[2] = static_cast<uint8_t>(255 - sy - seed * 7);
        }
    }
}

class ViewersTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // libvncclient's own logger formats the time through localtime(),
        // which is not safe from the viewers' several threads: both go quiet.
        rfbClientLog = quietClientLog;
        rfbClientErr = quietClientLog;
        // libvncclient writes without MSG_NOSIGNAL: a viewer the server
        // ended must fail its case, not end the program.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override
    {
        manualNow = 1000;
        vl_setClock(manualClock);
        testFrame_release();
        testFrame_setSize(SRC_WIDTH, SRC_HEIGHT);
        testFrame_setStepInterval(0);
        testFrame_setStep(3);
        port = test_startServer({"-m", "0", "-s", "300x400"});
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        // The server goes first: a viewer thread still waiting for its
        // handshake gets the end of its connection instead of waiting for a
        // loop that no longer runs.
        vnc_serverShutdown();
        viewers.clear();
        for (int fd : clients) {
            close(fd);
        }
        vnc_setViewerLimit(vncEngine, 1);
        vnc_setKeeper(vncEngine, 0);
        testFrame_release();
        vl_setClock(nullptr);
    }

    // One iteration of the loop, a tick later.
    void pass()
    {
        manualNow += VNC_TICK_MS;
        vl_serverRun(0);
    }

    bool pumpUntil(const std::function<bool()>& done, int maxPasses = 200)
    {
        for (int i = 0; i < maxPasses; ++i) {
            if (done()) {
                return true;
            }
            pass();
        }
        return done();
    }

    Viewer& startViewer(const ViewerFormat& format)
    {
        viewers.push_back(std::make_unique<Viewer>(format, port));
        return *viewers.back();
    }

    // Runs the loop until each viewer shows the source in its format, for
    // at most maxPasses passes (a tick of the clock each).
    ::testing::AssertionResult waitForFrames(int maxPasses = 200)
    {
        std::vector<std::vector<uint8_t>> expected;
        for (const auto& viewer : viewers) {
            expected.push_back(rfbclient::colourBits(
                viewer->format(),
                rfbclient::expectedFrame(viewer->format(), capture_grab(), GEOMETRY)));
        }
        size_t behind = 0;
        for (int i = 0; i < maxPasses; ++i) {
            behind = 0;
            for (size_t v = 0; v < viewers.size(); ++v) {
                if (viewers[v]->failed()) {
                    return ::testing::AssertionFailure()
                           << viewers[v]->format().name << " failed to connect or decode";
                }
                if (rfbclient::colourBits(viewers[v]->format(), viewers[v]->snapshot()) !=
                    expected[v]) {
                    behind = v + 1;
                }
            }
            if (behind == 0) {
                return ::testing::AssertionSuccess();
            }
            pass();
        }
        return ::testing::AssertionFailure()
               << viewers[behind - 1]->format().name << " does not show the screen";
    }

    // A raw client from address (host byte order), non-blocking once
    // connected.
    int connectFrom(uint32_t address)
    {
        const int fd = vltest::connectFrom(address, port);
        EXPECT_GE(fd, 0);
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
        return fd;
    }

    // Reads length bytes while the loop runs; fewer when they do not come.
    std::string read(int fd, size_t length)
    {
        std::string data;
        pumpUntil([&] { return test_recvAvailable(fd, &data, length); });
        return data;
    }

    // Whether the server has closed the client's connection, after a few
    // passes (bytes before the close are skipped).
    bool closedByServer(int fd)
    {
        for (int i = 0; i < 3; ++i) {
            pass();
        }
        return test_drainShowsClose(fd);
    }

    // Whether no byte came for the client over a few passes.
    bool nothingComes(int fd)
    {
        for (int i = 0; i < 5; ++i) {
            pass();
        }
        return test_nothingWaiting(fd);
    }

    // The engine's socket of a client: the session whose peer is the
    // client's end.
    int32_t serverSockOf(int fd)
    {
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
        for (VncSession* s : vncEngine.sessions) {
            sockaddr_in peer{};
            length = sizeof peer;
            if (vnc_live(*s) &&
                getpeername(s->clientSock, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
                return s->clientSock;
            }
        }
        return -1;
    }

    // The handshake up to the security step of RFB 3.minor, read exactly.
    void versionAndSecurity(int fd, int minor)
    {
        EXPECT_EQ(read(fd, 12), "RFB 003.008\n");
        test_send(fd, "RFB 003.00" + std::to_string(minor) + "\n");
        if (minor == 3) {
            EXPECT_EQ(read(fd, 4), bytes({0, 0, 0, 1}));
            return;
        }
        EXPECT_EQ(read(fd, 2), bytes({1, 1}));
        test_send(fd, bytes({1}));
        if (minor == 8) {
            EXPECT_EQ(read(fd, 4), bytes({0, 0, 0, 0}));
        }
    }

    // ClientInit with the shared flag, and the ServerInit it brings.
    void clientInit(int fd, bool shared)
    {
        test_send(fd, bytes({shared ? 1 : 0}));
        EXPECT_EQ(read(fd, 37).substr(0, 4), be16(V_WIDTH) + be16(V_HEIGHT));
    }

    VlLogCapture log;
    uint16_t port = 0;
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::vector<int> clients;
};

// The cases run with the band scan finding the changes and with a source
// that reports them.
struct PacingCase {
    const char* name;
    bool reports;
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

const PacingCase pacingCases[] = {{"band_scan", false}, {"change_reports", true}};

std::string pacingName(const testing::TestParamInfo<PacingCase>& param) { return param.param.name; }

class PacedViewersTest : public ViewersTest, public testing::WithParamInterface<PacingCase> {
protected:
    void SetUp() override
    {
        ViewersTest::SetUp();
        reported = CaptureChanges{};
        if (GetParam().reports) {
            vnc_setChangeSource(vncEngine, takeReported, nullptr);
        }
    }
};

// ---- Viewers of their own formats and encodings --------------------------------

const ViewerFormat rgb888Raw = {"rgb888_raw", 32, 24, 0, 255, 255, 255, 16, 8, 0, "raw"};
const ViewerFormat rgb565Zlib = {"rgb565_zlib", 16, 16, 0, 31, 63, 31, 11, 5, 0, "zlib"};
const ViewerFormat bgr233Raw = {"bgr233_raw", 8, 8, 0, 7, 7, 3, 0, 3, 6, "raw"};
const ViewerFormat bgr888TightLossless = {
    "bgr888_tight_without_jpeg", 32, 24, 0, 255, 255, 255, 0, 8, 16, "tight", false};

// Each viewer's picture is translated from the one compared frame for it
// alone and leaves in its own encoding: every one of them shows the screen
// to the pixel, and each change reaches all of them.
TEST_P(PacedViewersTest, ViewersOfDifferentFormatsAndEncodingsEachShowTheScreenExactly)
{
    vnc_setViewerLimit(vncEngine, 4);
    for (const ViewerFormat* format : {&rgb888Raw, &rgb565Zlib, &bgr233Raw, &bgr888TightLossless}) {
        startViewer(*format);
    }
    ASSERT_TRUE(waitForFrames());
    // Each session has the format and encoding of its viewer (Tight with
    // no JPEG quality: lossless).
    std::multiset<std::tuple<int32_t, int32_t, int32_t>> served;
    for (const VncSession* s : vncEngine.sessions) {
        served.insert({s->clientFormat.bpp, s->encoding, s->jpegQuality});
    }
    const std::multiset<std::tuple<int32_t, int32_t, int32_t>> asked = {{32, VNC_ENCODING_RAW, -1},
                                                                        {16, VNC_ENCODING_ZLIB, -1},
                                                                        {8, VNC_ENCODING_RAW, -1},
                                                                        {32, VNC_ENCODING_TIGHT,
                                                                         -1}};
    EXPECT_EQ(served, asked);
    paintSource(100, 250, 320, 50, 1);
    EXPECT_TRUE(waitForFrames());
    paintSource(0, 0, 640, 30, 2);
    paintSource(500, 400, 140, 80, 3);
    EXPECT_TRUE(waitForFrames());
    EXPECT_EQ(vnc_viewerCount(vncEngine, true), 4);
    EXPECT_EQ(log.text().find("dropped"), std::string::npos) << log.text();
}

// A viewer that stops reading holds nobody else: the others get every
// change while its update waits, and it alone is dropped at the stall
// limit, with its line.
TEST_P(PacedViewersTest, StalledViewerIsDroppedAtTheStallLimitWhileTheOthersGoOn)
{
    vnc_setViewerLimit(vncEngine, 3);
    startViewer(rgb888Raw);
    startViewer(rgb565Zlib);
    ASSERT_TRUE(waitForFrames());

    // Small buffers on both sides, so that the whole raw update (480 000
    // bytes) cannot leave.
    const int stalled = test_connectSmallWindow(port);
    ASSERT_GE(stalled, 0);
    clients.push_back(stalled);
    versionAndSecurity(stalled, 8);
    clientInit(stalled, true);
    const int32_t stalledSock = serverSockOf(stalled);
    ASSERT_GE(stalledSock, 0);
    int small = 4096;
    setsockopt(stalledSock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    test_send(stalled, msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0) +
                           msgSetEncodings({0}) + msgUpdateRequest(0, 0, 0, V_WIDTH, V_HEIGHT));
    ASSERT_TRUE(pumpUntil([&] {
        const VncSession* s = vnc_sessionFor(vncEngine, stalledSock);
        return s != nullptr && vnc_outputPending(*s);
    }));

    // A change each round: the other two show it within five seconds of
    // the clock (the band scan's slow rhythm after a quiet screen), also
    // while the stalled viewer's update waits.  The stalled one stays while
    // its socket took a byte less than ten seconds ago, and goes then.
    const std::string dropLine = "Viewer " + std::to_string(stalledSock) +
                                 " dropped: it took no data for ";
    uint32_t progress = vnc_sessionFor(vncEngine, stalledSock)->outProgressMs;
    int followedBesideIt = 0;
    for (int round = 0; round < 40 && vnc_sessionFor(vncEngine, stalledSock) != nullptr; ++round) {
        SCOPED_TRACE(round);
        paintSource(40 * round % 440, 60 * round % 420, 200, 60, round + 1);
        ASSERT_TRUE(waitForFrames(100));
        if (const VncSession* s = vnc_sessionFor(vncEngine, stalledSock)) {
            ASSERT_TRUE(vnc_outputPending(*s));
            ++followedBesideIt;
            progress = s->outProgressMs;
            EXPECT_LT(manualNow - progress, static_cast<uint32_t>(VNC_STALL_LIMIT_MS + 1000))
                << "not dropped at the limit";
        } else {
            EXPECT_GE(manualNow - progress, static_cast<uint32_t>(VNC_STALL_LIMIT_MS))
                << "dropped before the limit";
        }
        // The clock jumps only while the others have nothing queued, so
        // that only the stalled one has output that stands still.
        ASSERT_TRUE(pumpUntil([&] {
            for (VncSession* s : vncEngine.sessions) {
                if (vnc_live(*s) && s->clientSock != stalledSock && vnc_outputPending(*s)) {
                    return false;
                }
            }
            return true;
        }));
        manualNow += 500;
    }
    EXPECT_GE(followedBesideIt, 2);
    EXPECT_NE(log.text().find(dropLine), std::string::npos) << log.text();
    EXPECT_EQ(vnc_sessionFor(vncEngine, stalledSock), nullptr);
    EXPECT_TRUE(closedByServer(stalled));
    // Only the stalled viewer went.
    const std::string text = log.text();
    EXPECT_EQ(text.find("dropped"), text.rfind("dropped")) << text;
    EXPECT_EQ(vnc_viewerCount(vncEngine, true), 2);
    paintSource(300, 200, 300, 200, 9);
    EXPECT_TRUE(waitForFrames());
}

INSTANTIATE_TEST_SUITE_P(Pacing, PacedViewersTest, testing::ValuesIn(pacingCases), pacingName);

// ---- The viewer limit over raw sockets -------------------------------------------

enum StepKind {
    JOIN,            // the whole handshake: ServerInit comes
    HALF,            // version and security only
    FINISH,          // a HALF one sends its ClientInit: ServerInit comes
    FINISH_REFUSED,  // a HALF one sends its ClientInit and is closed
    REFUSED,         // the version brings the refusal with its reason
    LEAVE,           // the viewer closes its connection
};

struct LimitStep {
    char who;
    StepKind kind;
    // With a keeper: from 127.0.0.1 (its address), else from 127.0.0.2.
    bool fromKeeper = false;
    bool shared = true;
    int minor = 8;
};

struct LimitCase {
    const char* name;
    int maxViewers;
    bool keeper;  // 127.0.0.1 is the keeper's address
    std::vector<LimitStep> steps;
    const char* live;  // who is still connected at the end
    // The lines of viewers that were replaced, ended or refused, in order,
    // {X} standing for the engine's socket of X.
    std::vector<std::string> lines;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ViewerLimitTest : public ViewersTest, public testing::WithParamInterface<LimitCase> {};

// The lines of the log that say a viewer was replaced, ended or refused.
std::vector<std::string> limitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(at, end - at);
        if (line.rfind("Viewer ", 0) == 0 && (line.find(" replaced by ") != std::string::npos ||
                                              line.find(" ended: ") != std::string::npos ||
                                              line.find(" refused: ") != std::string::npos)) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

TEST_P(ViewerLimitTest, NewcomersJoinReplaceEndOrAreRefusedByTheLimit)
{
    const LimitCase& c = GetParam();
    vnc_setViewerLimit(vncEngine, c.maxViewers);
    if (c.keeper) {
        vnc_setKeeper(vncEngine, KEEPER_ADDRESS);
    }
    std::map<char, int> fds;
    std::map<char, int32_t> socks;
    std::map<char, bool> complete;
    for (const LimitStep& step : c.steps) {
        SCOPED_TRACE(std::string(1, step.who));
        const uint32_t from = c.keeper && !step.fromKeeper ? OTHER_ADDRESS : KEEPER_ADDRESS;
        switch (step.kind) {
        case JOIN:
        case HALF:
        case REFUSED: {
            const int fd = connectFrom(from);
            fds[step.who] = fd;
            ASSERT_TRUE(pumpUntil([&] { return serverSockOf(fd) >= 0; }));
            socks[step.who] = serverSockOf(fd);
            if (step.kind == REFUSED) {
                EXPECT_EQ(read(fd, 12), "RFB 003.008\n");
                test_send(fd, "RFB 003.00" + std::to_string(step.minor) + "\n");
                const std::string reason = "This screen has " + std::to_string(c.maxViewers) +
                                           " viewers already, the most it takes";
                const std::string failure = step.minor == 3 ? be32(0) : bytes({0});
                const std::string expected = failure + be32(reason.size()) + reason;
                EXPECT_EQ(read(fd, expected.size()), expected);
                EXPECT_TRUE(closedByServer(fd));
                break;
            }
            versionAndSecurity(fd, step.minor);
            if (step.kind == JOIN) {
                clientInit(fd, step.shared);
                complete[step.who] = true;
            }
            break;
        }
        case FINISH:
            clientInit(fds[step.who], step.shared);
            complete[step.who] = true;
            break;
        case FINISH_REFUSED:
            test_send(fds[step.who], bytes({step.shared ? 1 : 0}));
            EXPECT_TRUE(closedByServer(fds[step.who]));
            break;
        case LEAVE:
            shutdown(fds[step.who], SHUT_RDWR);
            ASSERT_TRUE(
                pumpUntil([&] { return vnc_sessionFor(vncEngine, socks[step.who]) == nullptr; }));
            break;
        }
    }

    std::vector<std::string> expectedLines;
    for (std::string line : c.lines) {
        for (const auto& [who, sock] : socks) {
            const std::string mark = std::string("{") + who + "}";
            for (size_t at; (at = line.find(mark)) != std::string::npos;) {
                line.replace(at, mark.size(), std::to_string(sock));
            }
        }
        expectedLines.push_back(line);
    }
    EXPECT_EQ(limitLines(log.text()), expectedLines) << log.text();

    const std::string live = c.live;
    for (const auto& [who, fd] : fds) {
        SCOPED_TRACE(std::string(1, who));
        const bool left = std::any_of(c.steps.begin(), c.steps.end(), [&](const LimitStep& s) {
            return s.who == who && s.kind == LEAVE;
        });
        if (left) {
            continue;
        }
        if (live.find(who) == std::string::npos) {
            // (Its socket number may serve a later viewer by now.)
            EXPECT_TRUE(closedByServer(fd));
            continue;
        }
        ASSERT_FALSE(closedByServer(fd));
        ASSERT_NE(vnc_sessionFor(vncEngine, socks[who]), nullptr);
        if (complete[who]) {
            // Still watching: a request is answered.
            test_send(fd, msgUpdateRequest(0, 0, 0, 16, 16));
            EXPECT_EQ(read(fd, 4), bytes({0, 0, 0, 1}));
        } else {
            EXPECT_FALSE(vnc_sessionFor(vncEngine, socks[who])->counted);
        }
    }
    int32_t counted = 0;
    for (const auto& [who, sock] : socks) {
        counted += live.find(who) != std::string::npos && complete[who] ? 1 : 0;
    }
    EXPECT_EQ(vnc_viewerCount(vncEngine, true), counted);
}

constexpr bool KEEPER = true;
constexpr bool ALONE = false;

const LimitCase limitCases[] = {
    {"one_place_the_newcomer_replaces_the_viewer",
     1,
     false,
     {{'A', JOIN}, {'B', JOIN}},
     "B",
     {"Viewer {A} replaced by viewer {B}, whose handshake is complete"}},
    {"one_place_a_newcomer_in_its_handshake_ends_nobody",
     1,
     false,
     {{'A', JOIN}, {'H', HALF}, {'I', HALF, false, true, 3}},
     "AHI",
     {}},
    {"one_place_taken_from_the_viewer_and_one_on_its_way",
     1,
     false,
     {{'A', JOIN}, {'H', HALF}, {'B', JOIN}},
     "B",
     {"Viewer {A} replaced by viewer {B}, whose handshake is complete",
      "Viewer {H} replaced by viewer {B}, whose handshake is complete"}},
    {"three_places_a_fourth_is_refused_with_the_reason_38",
     3,
     false,
     {{'A', JOIN}, {'B', JOIN}, {'C', JOIN}, {'D', REFUSED}},
     "ABC",
     {"Viewer {D} refused: 3 viewers watch already"}},
    {"three_places_a_fourth_is_refused_with_the_reason_37",
     3,
     false,
     {{'A', JOIN},
      {'B', JOIN, false, true, 7},
      {'C', JOIN, false, true, 3},
      {'D', REFUSED, false, true, 7}},
     "ABC",
     {"Viewer {D} refused: 3 viewers watch already"}},
    {"three_places_a_fourth_is_refused_with_the_reason_33",
     3,
     false,
     {{'A', JOIN}, {'B', JOIN}, {'C', JOIN}, {'D', REFUSED, false, true, 3}},
     "ABC",
     {"Viewer {D} refused: 3 viewers watch already"}},
    {"a_place_left_by_a_viewer_is_free_again",
     2,
     false,
     {{'A', JOIN}, {'B', JOIN}, {'A', LEAVE}, {'C', JOIN}, {'D', REFUSED}},
     "BC",
     {"Viewer {D} refused: 2 viewers watch already"}},
    {"watching_alone_ends_the_others",
     3,
     false,
     {{'A', JOIN}, {'B', JOIN}, {'C', JOIN, false, ALONE}, {'D', JOIN}},
     "CD",
     {"Viewer {A} ended: viewer {C} asked to watch alone",
      "Viewer {B} ended: viewer {C} asked to watch alone"}},
    {"newcomer_in_its_handshake_ends_and_counts_against_nobody",
     2,
     false,
     {{'A', JOIN}, {'H', HALF}, {'I', HALF}, {'B', JOIN}},
     "AHIB",
     {}},
    {"newcomer_finishing_into_a_full_house_is_refused",
     2,
     false,
     {{'A', JOIN}, {'H', HALF}, {'B', JOIN}, {'H', FINISH_REFUSED}},
     "AB",
     {"Viewer {H} refused: 2 viewers watch already"}},
    {"newcomer_finishing_its_handshake_alone_ends_the_others_then",
     3,
     false,
     {{'A', JOIN}, {'H', HALF}, {'B', JOIN}, {'H', FINISH, false, ALONE}},
     "H",
     {"Viewer {A} ended: viewer {H} asked to watch alone",
      "Viewer {B} ended: viewer {H} asked to watch alone"}},
    {"keeper_is_not_ended_by_one_watching_alone",
     2,
     true,
     {{'K', JOIN, KEEPER}, {'A', JOIN}, {'B', JOIN, false, ALONE}},
     "KB",
     {"Viewer {A} ended: viewer {B} asked to watch alone"}},
    {"keeper_is_not_replaced_with_one_place",
     1,
     true,
     {{'K', JOIN, KEEPER}, {'A', JOIN}, {'B', JOIN}},
     "KB",
     {"Viewer {A} replaced by viewer {B}, whose handshake is complete"}},
    {"keeper_counts_against_no_limit",
     2,
     true,
     {{'K', JOIN, KEEPER}, {'A', JOIN}, {'B', JOIN}, {'C', REFUSED}},
     "KAB",
     {"Viewer {C} refused: 2 viewers watch already"}},
    {"keeper_finds_its_place_in_a_full_house",
     2,
     true,
     {{'A', JOIN}, {'B', JOIN}, {'K', JOIN, KEEPER}},
     "ABK",
     {}},
    {"keeper_newcomer_replaces_the_old_keeper",
     2,
     true,
     {{'K', JOIN, KEEPER}, {'A', JOIN}, {'L', JOIN, KEEPER}},
     "AL",
     {"Viewer {K} replaced by viewer {L}, whose handshake is complete"}},
    {"keepers_own_shared_flag_ends_no_other",
     2,
     true,
     {{'A', JOIN}, {'B', JOIN}, {'K', JOIN, KEEPER, ALONE}},
     "ABK",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Limits, ViewerLimitTest, testing::ValuesIn(limitCases),
                         [](const testing::TestParamInfo<LimitCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- The request rules of each viewer, with another beside it -------------------

struct Rect {
    int x, y, width, height;
};

// A raw 32-bit viewer's picture, built from the updates it reads.
struct RawViewer {
    int fd = -1;
    std::vector<uint8_t> picture =
        std::vector<uint8_t>(static_cast<size_t>(V_WIDTH) * V_HEIGHT * 4);
};

const ViewerFormat rawFormat = {"raw32", 32, 24, 0, 255, 255, 255, 16, 8, 0, "raw"};

class ViewerRequestTest : public PacedViewersTest {
protected:
    RawViewer rawViewer()
    {
        RawViewer v;
        v.fd = connectFrom(KEEPER_ADDRESS);
        versionAndSecurity(v.fd, 8);
        clientInit(v.fd, true);
        test_send(v.fd,
                  msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0) + msgSetEncodings({0}));
        return v;
    }

    // Reads one update into the viewer's picture; its rectangles.
    std::vector<Rect> readUpdate(RawViewer& v)
    {
        std::vector<Rect> rects;
        const std::string header = read(v.fd, 4);
        EXPECT_EQ(header.substr(0, 2), bytes({0, 0}));
        if (header.size() < 4) {
            return rects;
        }
        const int count = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        for (int i = 0; i < count; ++i) {
            const std::string r = read(v.fd, 12);
            if (r.size() < 12) {
                ADD_FAILURE() << "rectangle " << i << " of " << count << " did not come";
                return rects;
            }
            auto at16 = [&](int k) {
                return (static_cast<uint8_t>(r[k]) << 8) | static_cast<uint8_t>(r[k + 1]);
            };
            const Rect rect{at16(0), at16(2), at16(4), at16(6)};
            EXPECT_EQ(r.substr(8), be32(0)) << "raw";
            EXPECT_LE(rect.x + rect.width, V_WIDTH);
            EXPECT_LE(rect.y + rect.height, V_HEIGHT);
            const std::string pixels =
                read(v.fd, static_cast<size_t>(rect.width) * rect.height * 4);
            if (pixels.size() != static_cast<size_t>(rect.width) * rect.height * 4 ||
                rect.x + rect.width > V_WIDTH || rect.y + rect.height > V_HEIGHT) {
                ADD_FAILURE() << "rectangle " << i << " is cut short or outside";
                return rects;
            }
            for (int row = 0; row < rect.height; ++row) {
                std::copy_n(
                    pixels.data() + static_cast<size_t>(row) * rect.width * 4, rect.width * 4,
                    v.picture.begin() + (static_cast<size_t>(rect.y + row) * V_WIDTH + rect.x) * 4);
            }
            rects.push_back(rect);
        }
        return rects;
    }

    static std::vector<uint8_t> expected()
    {
        return rfbclient::expectedFrame(rawFormat, capture_grab(), GEOMETRY);
    }
};

bool inside(const std::vector<Rect>& rects, const Rect& area)
{
    return std::all_of(rects.begin(), rects.end(), [&](const Rect& r) {
        return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
               r.y + r.height <= area.y + area.height;
    });
}

// Whether every pixel of area lies in one of the rectangles.
bool covered(const std::vector<Rect>& rects, const Rect& area)
{
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            const bool in = std::any_of(rects.begin(), rects.end(), [&](const Rect& r) {
                return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
            });
            if (!in) {
                return false;
            }
        }
    }
    return true;
}

// The virtual pixels where two pictures differ, as their bounding box.
Rect changedArea(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after)
{
    int x0 = V_WIDTH, y0 = V_HEIGHT, x1 = 0, y1 = 0;
    for (int y = 0; y < V_HEIGHT; ++y) {
        for (int x = 0; x < V_WIDTH; ++x) {
            const size_t at = (static_cast<size_t>(y) * V_WIDTH + x) * 4;
            if (!std::equal(before.begin() + at, before.begin() + at + 4, after.begin() + at)) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
        }
    }
    return x1 > x0 ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{0, 0, 0, 0};
}

// Each viewer's requests are its own: a non-incremental one brings its
// whole area to that viewer and nothing to the other, an update goes only
// against a request, and a change outside a viewer's area waits for a
// request of that viewer that covers it.
TEST_P(ViewerRequestTest, EachViewerGetsWhatItsOwnRequestsAskForAndNothingElse)
{
    vnc_setViewerLimit(vncEngine, 2);
    RawViewer a = rawViewer();
    RawViewer b = rawViewer();
    const Rect whole{0, 0, V_WIDTH, V_HEIGHT};

    test_send(a.fd, msgUpdateRequest(0, 0, 0, V_WIDTH, V_HEIGHT));
    std::vector<Rect> rects = readUpdate(a);
    EXPECT_TRUE(covered(rects, whole));
    EXPECT_EQ(a.picture, expected());
    EXPECT_TRUE(nothingComes(b.fd)) << "the other viewer asked for nothing";

    const Rect part{200, 100, 50, 40};
    test_send(b.fd, msgUpdateRequest(0, part.x, part.y, part.width, part.height));
    rects = readUpdate(b);
    EXPECT_TRUE(inside(rects, part));
    EXPECT_TRUE(covered(rects, part));
    EXPECT_TRUE(nothingComes(a.fd));
    EXPECT_TRUE(nothingComes(b.fd)) << "one request, one update";
    test_send(b.fd, msgUpdateRequest(0, 0, 0, V_WIDTH, V_HEIGHT));
    rects = readUpdate(b);
    EXPECT_TRUE(covered(rects, whole));
    EXPECT_EQ(b.picture, expected());

    // A change while neither asks: nothing goes.
    const std::vector<uint8_t> before = expected();
    paintSource(30, 40, 200, 120, 4);
    const Rect change = changedArea(before, expected());
    ASSERT_GT(change.width, 0);
    EXPECT_TRUE(nothingComes(a.fd));
    EXPECT_TRUE(nothingComes(b.fd));

    // The change lies in a's area and outside b's.
    const Rect topLeft{0, 0, 200, 150};
    const Rect bottomRight{200, 150, 200, 150};
    ASSERT_TRUE(inside({change}, topLeft));
    test_send(b.fd, msgUpdateRequest(1, bottomRight.x, bottomRight.y, bottomRight.width,
                                     bottomRight.height));
    EXPECT_TRUE(nothingComes(b.fd)) << "nothing changed in b's area";
    test_send(a.fd, msgUpdateRequest(1, topLeft.x, topLeft.y, topLeft.width, topLeft.height));
    rects = readUpdate(a);
    EXPECT_TRUE(inside(rects, topLeft));
    EXPECT_TRUE(covered(rects, change));
    EXPECT_EQ(a.picture, expected());
    EXPECT_TRUE(nothingComes(b.fd)) << "a's update took nothing of b's";

    // b's waiting request grows to the whole screen: the change held for b
    // goes now, to b alone.
    test_send(b.fd, msgUpdateRequest(1, 0, 0, V_WIDTH, V_HEIGHT));
    rects = readUpdate(b);
    EXPECT_TRUE(covered(rects, change));
    EXPECT_EQ(b.picture, expected());
    EXPECT_TRUE(nothingComes(a.fd));
}

INSTANTIATE_TEST_SUITE_P(Pacing, ViewerRequestTest, testing::ValuesIn(pacingCases), pacingName);

}  // namespace
