// The vlreceiver program end to end on loopback, on ports it picks itself:
// refusals of bad set-up requests, the external and the built-in viewer,
// Home, replacement, and clients that are slow or send too much.
#include "tests/receiver/receiver_process.h"
#include "tests/receiver/test_rfb_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WAIT_MS = 15000;  // generous: the viewer runs under sanitizers

std::string setupRequest(const std::string& url)
{
    return "GET /setup?fileurl=" + url +
           "&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

std::string keyRequest(const std::string& key)
{
    return "GET /vl_ctl?k=" + key + " HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class VlReceiverTest : public testing::Test {
protected:
    // Starts vlreceiver on free ports with extra arguments.
    void launch(std::vector<std::string> args, bool blockSigterm = false)
    {
        std::vector<std::string> all = {"--setup-port", "0", "--control-port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(receiver.start(all, blockSigterm));
        std::string ready = receiver.waitLine("vlreceiver listening ", WAIT_MS);
        ASSERT_NE(ready, "") << receiver.output();
        EXPECT_EQ(lineField(ready, "address"), "127.0.0.1");
        setupPort = static_cast<uint16_t>(std::atoi(lineField(ready, "setup").c_str()));
        controlPort = static_cast<uint16_t>(std::atoi(lineField(ready, "control").c_str()));
        ASSERT_NE(setupPort, 0);
        ASSERT_NE(controlPort, 0);
    }

    void expectCleanStop()
    {
        EXPECT_EQ(receiver.stop(WAIT_MS), 0);
        EXPECT_EQ(receiver.countLines("vlreceiver stopped"), 1) << receiver.output();
    }

    void expectSnapshot(const std::string& path, int width, int height,
                        const std::vector<uint32_t>& picture)
    {
        int w = 0, h = 0;
        std::vector<uint32_t> pixels;
        ASSERT_TRUE(readPng(path, &w, &h, &pixels)) << path;
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        size_t mismatches = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            mismatches += pixels[i] != picture[i];
        EXPECT_EQ(mismatches, 0u);
    }

    TempDir dir;
    ReceiverProcess receiver;
    uint16_t setupPort = 0;
    uint16_t controlPort = 0;
};

TEST_F(VlReceiverTest, MalformedUrlsAreRefusedAndStartNothing)
{
    // The external viewer leaves a file named after its arguments, so any
    // viewer start shows in the directory.
    launch({"--", "/usr/bin/touch", dir.path() + "/started-{host}-{port}"});
    const char* bad[] = {
        "192.168.1.5:5901",                      // no scheme
        "http://127.0.0.1:5901",                 // another scheme
        "vnc://receiver.local:5901",             // a host name
        "vnc://a;touch${IFS}pwned:5901",         // shell characters in the host
        "vnc://$(touch%20pwned):5901",           // a command substitution
        "vnc://127.0.0.1%3Btouch%20pwned:5901",  // encoded shell characters
        "vnc://127.0.0.1:0",                     // port out of range
        "vnc://127.0.0.1:65536",
        "vnc://127.0.0.1:5901&fileurl=vnc://127.0.0.1:5902",  // two URLs
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        std::string reply = httpExchange(setupPort, setupRequest(url));
        EXPECT_TRUE(startsWith(reply, "HTTP/1.0 400 Bad Request\r\n")) << reply;
        std::string logged = receiver.waitLine("refused ", WAIT_MS);
        EXPECT_EQ(lineField(logged, "status"), "400") << receiver.output();
    }
    EXPECT_EQ(receiver.countLines("viewer started"), 0) << receiver.output();
    EXPECT_EQ(receiver.countLines("request "), int(std::size(bad)));
    usleep(200000);
    EXPECT_TRUE(dir.files().empty());

    // The same path with a good URL does start the viewer.
    EXPECT_TRUE(startsWith(httpExchange(setupPort, setupRequest("vnc://127.0.0.1:5901")),
                           "HTTP/1.0 200 OK\r\n"));
    ASSERT_NE(receiver.waitLine("viewer exited", WAIT_MS), "") << receiver.output();
    EXPECT_EQ(dir.files(), std::vector<std::string>{"started-127.0.0.1-5901"});
    expectCleanStop();
}

TEST_F(VlReceiverTest, BuiltInViewerSnapshotsTheServersPictureAndHomeClosesIt)
{
    const int width = 96, height = 64;
    std::vector<uint32_t> picture = testPicture(width, height, 1);
    TestRfbServer server;
    ASSERT_TRUE(server.start(0, width, height, picture));
    const std::string snapshot = dir.path() + "/snap.png";
    launch({"--snapshot", snapshot, "--snapshot-interval", "0.2"});

    std::string url = "vnc://127.0.0.1:" + std::to_string(server.port());
    EXPECT_TRUE(startsWith(httpExchange(setupPort, setupRequest(url)), "HTTP/1.0 200 OK\r\n"));
    std::string request = receiver.waitLine("request ", WAIT_MS);
    EXPECT_EQ(lineField(request, "line"),
              "GET /setup?fileurl=" + url + "&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0");
    EXPECT_EQ(lineField(receiver.waitLine("viewer started", WAIT_MS), "kind"), "built-in");
    std::string connected = receiver.waitLine("viewer connected", WAIT_MS);
    EXPECT_EQ(lineField(connected, "frame"), "96x64") << receiver.output();
    std::string shot = receiver.waitLine("snapshot ", WAIT_MS);
    ASSERT_NE(shot, "") << receiver.output();
    EXPECT_EQ(lineField(shot, "path"), snapshot);
    EXPECT_EQ(lineField(shot, "updates"), "1");
    EXPECT_GE(std::atoi(lineField(shot, "bytes").c_str()), width * height * 4);
    expectSnapshot(snapshot, width, height, picture);
    EXPECT_EQ(server.bitsPerPixel(), 32);
    std::vector<int32_t> encodings = server.encodings();
    EXPECT_NE(std::find(encodings.begin(), encodings.end(), 6), encodings.end());  // zlib

    // Home closes the viewer: it writes its last snapshot and ends.
    EXPECT_TRUE(startsWith(httpExchange(controlPort, keyRequest("65360")), "HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(receiver.waitLine("home closing", WAIT_MS), "");
    EXPECT_EQ(lineField(receiver.waitLine("viewer ended", WAIT_MS), "reason"), "home key");
    EXPECT_EQ(lineField(receiver.waitLine("viewer exited", WAIT_MS), "status"), "0");
    EXPECT_TRUE(server.waitViewerGone(WAIT_MS));
    expectSnapshot(snapshot, width, height, picture);
    expectCleanStop();
}

// How a stream ends shows in the viewer's last line: a sender's Stop closes
// the stream and then sends Home, which reads as the Home key; a stream that
// the server drops with no Home after it reads as that.
struct EndCase {
    const char* name;
    bool drop;  // the server closes the stream
    bool home;  // then (or instead) the Home key arrives
    const char* reason;
    const char* status;  // the viewer's exit status
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class VlReceiverEndTest : public VlReceiverTest, public testing::WithParamInterface<EndCase> {};

TEST_P(VlReceiverEndTest, ViewerEndedSaysWhy)
{
    const EndCase& c = GetParam();
    std::vector<uint32_t> picture = testPicture(32, 24, 5);
    TestRfbServer server;
    ASSERT_TRUE(server.start(0, 32, 24, picture));
    launch({"--snapshot", dir.path() + "/snap.png", "--snapshot-interval", "0.2"});
    httpExchange(setupPort, setupRequest("vnc://127.0.0.1:" + std::to_string(server.port())));
    ASSERT_NE(receiver.waitLine("snapshot ", WAIT_MS), "") << receiver.output();

    if (c.drop)
        server.dropViewer();
    // A sender sends Home a moment after its close; the pause lets the
    // viewer see the close first, as it does then.
    if (c.drop && c.home)
        usleep(300000);
    if (c.home) {
        EXPECT_TRUE(
            startsWith(httpExchange(controlPort, keyRequest("65360")), "HTTP/1.0 200 OK\r\n"));
    }
    std::string ended = receiver.waitLine("viewer ended", WAIT_MS);
    ASSERT_NE(ended, "") << receiver.output();
    EXPECT_EQ(lineField(ended, "reason"), c.reason) << receiver.output();
    EXPECT_EQ(lineField(receiver.waitLine("viewer exited", WAIT_MS), "status"), c.status);
    expectCleanStop();
}

const EndCase endCases[] = {
    {"HomeWhileStreaming", false, true, "home key", "0"},
    {"SenderStop", true, true, "home key", "0"},
    {"ServerDropsTheStream", true, false, "server closed the stream", "0"},
};

INSTANTIATE_TEST_SUITE_P(Ends, VlReceiverEndTest, testing::ValuesIn(endCases),
                         [](const testing::TestParamInfo<EndCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(VlReceiverTest, SecondSetupReplacesTheViewer)
{
    std::vector<uint32_t> first = testPicture(40, 30, 2);
    std::vector<uint32_t> second = testPicture(50, 20, 9);
    TestRfbServer serverA, serverB;
    ASSERT_TRUE(serverA.start(0, 40, 30, first));
    ASSERT_TRUE(serverB.start(0, 50, 20, second));
    const std::string snapshot = dir.path() + "/snap.png";
    launch({"--snapshot", snapshot, "--snapshot-interval", "0.2"});

    httpExchange(setupPort, setupRequest("vnc://127.0.0.1:" + std::to_string(serverA.port())));
    ASSERT_NE(receiver.waitLine("snapshot ", WAIT_MS), "") << receiver.output();
    expectSnapshot(snapshot, 40, 30, first);

    httpExchange(setupPort, setupRequest("vnc://127.0.0.1:" + std::to_string(serverB.port())));
    EXPECT_NE(receiver.waitLine("viewer replacing", WAIT_MS), "");
    EXPECT_NE(receiver.waitLine("viewer exited", WAIT_MS), "");
    EXPECT_TRUE(serverA.waitViewerGone(WAIT_MS));
    std::string started = receiver.waitLine("viewer started", WAIT_MS);
    EXPECT_EQ(lineField(started, "port"), std::to_string(serverB.port()));
    std::string shot = receiver.waitLine("snapshot ", WAIT_MS);
    EXPECT_EQ(lineField(shot, "frame"), "50x20") << receiver.output();
    expectSnapshot(snapshot, 50, 20, second);
    // Shutting down closes the running viewer as well.
    expectCleanStop();
    EXPECT_TRUE(serverB.waitViewerGone(WAIT_MS));
    EXPECT_EQ(receiver.countLines("viewer exited"), 2) << receiver.output();
}

TEST_F(VlReceiverTest, OtherKeysAreIgnoredAndHomeStopsAnExternalViewer)
{
    launch({"--", "/bin/sleep", "60"});
    httpExchange(setupPort, setupRequest("vnc://127.0.0.1:5901"));
    std::string started = receiver.waitLine("viewer started", WAIT_MS);
    EXPECT_EQ(lineField(started, "command"), "/bin/sleep 60");

    for (const char* key : {"65361", "13", "0"}) {
        EXPECT_TRUE(startsWith(httpExchange(controlPort, keyRequest(key)), "HTTP/1.0 200 OK\r\n"));
        EXPECT_EQ(lineField(receiver.waitLine("key ignored", WAIT_MS), "k"), key);
    }
    usleep(200000);
    EXPECT_EQ(receiver.countLines("viewer exited"), 0) << receiver.output();

    httpExchange(controlPort, keyRequest("65360"));
    std::string exited = receiver.waitLine("viewer exited", WAIT_MS);
    EXPECT_EQ(lineField(exited, "signal"), "15") << receiver.output();
    EXPECT_EQ(lineField(exited, "pid"), lineField(started, "pid"));
    httpExchange(controlPort, keyRequest("65360"));
    EXPECT_NE(receiver.waitLine("home no viewer", WAIT_MS), "");
    expectCleanStop();
}

// The state (field 3) and the parent's id (field 4) of /proc/PID/stat;
// state 0 when the process is gone.
char processState(pid_t pid, pid_t* parent = nullptr)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    char state = 0;
    int parentId = -1;
    if (close != std::string::npos)
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parentId);
    if (parent != nullptr)
        *parent = parentId;
    return state;
}

// The command name (field 2) of /proc/PID/stat; "" when the process is gone.
std::string processName(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    return text.substr(open + 1, close - open - 1);
}

// The emulator is killed right after it reports the viewer (the child may
// still be on its way to the viewer), or once the viewer runs, also when the
// emulator was started with SIGTERM blocked: the viewer must not inherit a
// mask that keeps the parent-death signal out.
struct KillCase {
    const char* name;
    bool blockSigterm;
    bool waitForViewer;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

const KillCase killCases[] = {
    {"AtOnce", false, false},
    {"ViewerRunning", false, true},
    {"ViewerRunningSigtermBlocked", true, true},
};

class VlReceiverKilledTest : public VlReceiverTest, public testing::WithParamInterface<KillCase> {};

INSTANTIATE_TEST_SUITE_P(Kill, VlReceiverKilledTest, testing::ValuesIn(killCases),
                         [](const testing::TestParamInfo<KillCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_P(VlReceiverKilledTest, ViewerDoesNotOutliveAKilledEmulator)
{
    launch({"--", "/bin/sleep", "60"}, GetParam().blockSigterm);
    httpExchange(setupPort, setupRequest("vnc://127.0.0.1:5901"));
    const pid_t viewer =
        std::atoi(lineField(receiver.waitLine("viewer started", WAIT_MS), "pid").c_str());
    ASSERT_GT(viewer, 0) << receiver.output();
    if (GetParam().waitForViewer) {
        for (int i = 0; i < 300 && processName(viewer) != "sleep"; ++i)
            usleep(10000);
        ASSERT_EQ(processName(viewer), "sleep") << receiver.output();
    }
    pid_t emulator = -1;
    processState(viewer, &emulator);
    ASSERT_GT(emulator, 1);

    ASSERT_EQ(kill(emulator, SIGKILL), 0);
    // Gone, or a zombie waiting for whoever inherited it.
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        const char state = processState(viewer);
        ended = state == 0 || state == 'Z' || state == 'X';
        if (!ended)
            usleep(10000);
    }
    EXPECT_TRUE(ended) << "viewer " << viewer << " state " << processState(viewer);
    if (!ended)
        kill(viewer, SIGKILL);
}

TEST_F(VlReceiverTest, SlowAndOversizedClientsDoNotHoldTheServiceUp)
{
    launch({"--client-timeout", "3", "--", "/usr/bin/touch", dir.path() + "/started"});
    // A client that sends part of a request and then nothing.
    std::string slowReply;
    std::thread slow(
        [&] { slowReply = httpExchange(setupPort, "GET /setup?fileurl=vnc://", 8000); });
    usleep(100000);
    // Meanwhile the other service, and the same one, still answer at once.
    EXPECT_TRUE(
        startsWith(httpExchange(controlPort, keyRequest("65361"), 1500), "HTTP/1.0 200 OK"));
    EXPECT_TRUE(startsWith(httpExchange(setupPort, "GET / HTTP/1.0\r\n\r\n", 1500),
                           "HTTP/1.0 404 Not Found"));
    slow.join();
    EXPECT_TRUE(startsWith(slowReply, "HTTP/1.0 408 Request Timeout\r\n")) << slowReply;
    EXPECT_NE(receiver.waitLine("timeout ", WAIT_MS), "");

    std::string huge = "GET /setup?fileurl=vnc://127.0.0.1:5901&pad=" + std::string(9000, 'x');
    EXPECT_TRUE(startsWith(httpExchange(setupPort, huge), "HTTP/1.0 431 ")) << receiver.output();
    EXPECT_TRUE(dir.files().empty());
    expectCleanStop();
}

// A refused option is one line naming it and what it takes, with exit
// status 2, before anything listens; -h and --help print the usage and end
// with 0.
struct OptionCase {
    std::vector<std::string> args;
    int status;
    const char* output;  // the whole output
};

TEST(VlReceiverOptions, BadOptionsAreRefusedBeforeListeningAndHelpIsNoError)
{
    // clang-format off
    const OptionCase cases[] = {
        {{"--address", "localhost"}, 2,
         "vlreceiver: --address refused: localhost is not an IPv4 address like 127.0.0.1\n"},
        {{"--address", "1.2.3"}, 2,
         "vlreceiver: --address refused: 1.2.3 is not an IPv4 address like 127.0.0.1\n"},
        {{"--setup-port", "65536"}, 2,
         "vlreceiver: --setup-port refused: 65536 is not a whole number from 0 to 65535\n"},
        {{"--setup-port", "8082x"}, 2,
         "vlreceiver: --setup-port refused: 8082x is not a whole number from 0 to 65535\n"},
        {{"--control-port", "-1"}, 2,
         "vlreceiver: --control-port refused: -1 is not a whole number from 0 to 65535\n"},
        {{"--snapshot-interval", "0"}, 2,
         "vlreceiver: --snapshot-interval refused: 0 is not a number of seconds from 0.05 to "
         "86400 (at most three decimals)\n"},
        {{"--client-timeout", "1e3"}, 2,
         "vlreceiver: --client-timeout refused: 1e3 is not a number of seconds from 0.05 to "
         "86400 (at most three decimals)\n"},
        {{"--client-timeout"}, 2, "vlreceiver: --client-timeout needs a value\n"},
        {{"--bogus"}, 2, "vlreceiver: unknown option --bogus (--help lists the options)\n"},
        {{"--"}, 2, "vlreceiver: -- needs the viewer program after it\n"},
        {{"-h"}, 0, nullptr},
        {{"--setup-port", "0", "--help"}, 0, nullptr},
    };
    // clang-format on
    for (const OptionCase& c : cases) {
        std::string text;
        for (const std::string& arg : c.args)
            text += arg + " ";
        SCOPED_TRACE(text);
        ReceiverProcess receiver;
        ASSERT_TRUE(receiver.start(c.args));
        EXPECT_EQ(receiver.wait(WAIT_MS), c.status);
        const std::string output = receiver.output();
        if (c.output != nullptr) {
            EXPECT_EQ(output, c.output);
        } else {
            EXPECT_EQ(output.rfind("usage: vlreceiver [options] [-- VIEWER ARG...]\n", 0), 0u)
                << output;
            EXPECT_NE(output.find("  -h, --help "), std::string::npos) << output;
        }
        EXPECT_EQ(output.find("vlreceiver listening"), std::string::npos);
    }
}

}  // namespace
