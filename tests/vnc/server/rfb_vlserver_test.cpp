// The vlserver program on the fixed port 5901, inside a private network
// namespace (CTest runs this program through vlm_add_private_network_tests):
// a libvncclient viewer connects, receives the moving test picture, and
// SIGTERM shuts the program down cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/vl_version.h"
#include "tests/support/child_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int updates = 0;
void onFinishedUpdate(rfbClient*) { ++updates; }
void quietClientLog(const char*, ...) {}

// Without --verbose the service loop's line for each pass stays off the
// output; with it, it is printed like every other line.
class Vlserver : public testing::TestWithParam<bool> {};

TEST_P(Vlserver, ViewerWatchesThePictureAndSigtermShutsDown)
{
    const bool verbose = GetParam();
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    std::vector<std::string> args = {VLSERVER_PATH, "--synthetic", "-m", "0", "-s", "300x400"};
    if (verbose)
        args.insert(args.begin() + 1, "--verbose");
    ASSERT_TRUE(server.start(args, outputPath));

    rfbClientLog = quietClientLog;
    rfbClient* client = nullptr;
    bool connected = false;
    for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client = rfbGetClient(8, 3, 4);
        std::free(client->serverHost);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = 5901;
        client->appData.encodingsString = "zlib";
        client->FinishedFrameBufferUpdate = onFinishedUpdate;
        connected = rfbInitClient(client, nullptr, nullptr);  // cleans up on failure
    }
    ASSERT_TRUE(connected);
    EXPECT_STREQ(client->desktopName, "VL_REMOTE_APP");
    EXPECT_EQ(client->width, 400);
    EXPECT_EQ(client->height, 300);
    // The picture moves, so updates keep coming.
    bool decoded = true;
    for (int i = 0; i < 200 && updates < 4 && decoded; ++i) {
        int ready = WaitForMessage(client, 50000);
        decoded = ready >= 0 && (ready == 0 || HandleRFBServerMessage(client));
    }
    EXPECT_TRUE(decoded);
    EXPECT_GE(updates, 4);
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);

    const int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string output = server.output();
    std::remove(outputPath.c_str());
    EXPECT_NE(output.find("\tvirtual display size 300x400\n"), std::string::npos) << output;
    EXPECT_NE(output.find("server socket"), std::string::npos);
    EXPECT_NE(output.find("(5901)\n"), std::string::npos);
    EXPECT_NE(output.find("DeInitializing vnc server...\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Starting server:\n") != std::string::npos, verbose) << output;
}

INSTANTIATE_TEST_SUITE_P(Output, Vlserver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& paramInfo) {
                             return std::string(paramInfo.param ? "Verbose" : "Plain");
                         });

TEST(VlserverVersion, PrintsTheVersionAndServesNothing)
{
    const std::string outputPath = "/tmp/vlserver_version_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic", "--version"}, outputPath));
    ASSERT_TRUE(server.waitExit(5000));
    const int status = server.exitStatus();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string output = server.output();
    std::remove(outputPath.c_str());
    EXPECT_EQ(output, std::string("vlserver ") + VL_VERSION + "\n");
}

// Reads exactly n bytes from a blocking socket (with a receive time-out).
std::string readBytes(int fd, size_t n)
{
    std::string out;
    char buffer[256];
    while (out.size() < n) {
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// A TCP connection to 127.0.0.1:5901 with the given receive buffer (0: the
// default) and receive time limit in seconds.  Returns its socket, or -1.
int connectTo5901(int receiveBuffer, int receiveSeconds)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval wait = {receiveSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(5901);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A viewer of its own on 127.0.0.1:5901 with a small receive buffer,
// through the 3.8 handshake up to ServerInit.  Returns its socket, or -1.
int viewerThroughHandshake()
{
    int fd = -1;
    for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fd = connectTo5901(4096, 2);
    }
    if (fd < 0) {
        return -1;
    }
    const bool done = readBytes(fd, 12) == "RFB 003.008\n" &&
                      send(fd, "RFB 003.008\n", 12, 0) == 12 && readBytes(fd, 2).size() == 2 &&
                      send(fd, "\x01", 1, 0) == 1 && readBytes(fd, 4).size() == 4 &&
                      send(fd, "\x01", 1, 0) == 1 && readBytes(fd, 37).size() == 37;
    if (!done) {
        close(fd);
        return -1;
    }
    return fd;
}

// Resident memory of a process in KiB, from /proc; -1 when unknown.
long residentKiB(pid_t pid)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// A viewer that asks for raw updates of a changing picture and then never
// reads: SIGTERM still ends the run at once, and the viewer was neither
// waited on nor dropped before (that would take ten seconds of stalling).
TEST(Vlserver, SigtermEndsTheRunWhileAViewerStopsReading)
{
    const std::string outputPath = "/tmp/vlserver_stuck_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic=1280x720", "-m", "0", "-s", "720x1280"},
                             outputPath));
    const int fd = viewerThroughHandshake();
    ASSERT_GE(fd, 0);
    // Raw 32-bit updates (no SetEncodings), then requests it never reads.
    const char request[10] = {3, 0, 0, 0, 0, 0, 0x05, 0, 0x02, static_cast<char>(0xD0)};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(fd, request, sizeof request, 0), 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string output = server.output();
    std::remove(outputPath.c_str());
    EXPECT_NE(output.find("DeInitializing vnc server...\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("dropped"), std::string::npos) << output;
    EXPECT_EQ(output.find("not ready in send socket"), std::string::npos) << output;
    close(fd);
}

// Command lines that must end before anything is opened, and the look for
// -h, which follows the parse's rules.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* expected;   // text the output must hold
    const char* forbidden;  // text it must not hold
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const CommandLineCase commandLineCases[] = {
    {"PollPast32Bits", {"--synthetic", "-p", "99999999999"}, 2,
     "Option -p refused: 99999999999 is not a whole number from 0 to 60000\n", "server socket"},
    {"NegativePoll", {"--synthetic", "-p", "-1000"}, 2,
     "Option -p refused: -1000 is not a whole number from 0 to 60000\n", "server socket"},
    {"NegativeIdleLimit", {"--synthetic", "-w", "-1"}, 2,
     "Option -w refused: -1 is not a whole number from 0 to 10080\n", "capture:"},
    {"WrappingSyntheticSize", {"--synthetic=99999999999x2"}, 2,
     "capture: --synthetic=99999999999x2 is not a size from 1x1 to 16384x16384", "server socket"},
    {"Help", {"-h"}, 0, "Capture options:\n", "server socket"},
    // --help never serves the screen, wherever it stands; with no other
    // argument it opens no capture either.
    {"LongHelp", {"--help"}, 0, "Capture options:\n", "capture:"},
    {"LongHelpAfterOptions", {"--synthetic", "-m", "0", "--help"}, 0, "\t-h, --help ",
     "server socket"},
    {"UnknownLongOption", {"--synthetic", "--bogus"}, 2,
     "Option --bogus refused: the program has no such option (--help lists them)\n",
     "server socket"},
    {"UnknownEncoding", {"--synthetic", "--encodings", "hextile"}, 2,
     "--encodings: expected names from tight, zlib and raw, not hextile\n", "server socket"},
    // --lossless is the program's own and takes no value: the next
    // argument is read as an option.
    {"LosslessTakesNoValue", {"--lossless", "--bogus"}, 2,
     "Option --bogus refused: the program has no such option (--help lists them)\n",
     "--lossless"},
    {"HelpNamesLossless", {"--help"}, 0, "\t--lossless ", "capture:"},
    {"NoViewers", {"--synthetic", "--viewers", "0"}, 2,
     "--viewers: expected a whole number from 1 to 16, not 0\n", "server socket"},
    {"TooManyViewers", {"--synthetic", "--viewers", "17"}, 2,
     "--viewers: expected a whole number from 1 to 16, not 17\n", "server socket"},
    {"ViewersLast", {"--synthetic", "--viewers"}, 2,
     "--viewers: expected a whole number from 1 to 16, not nothing\n", "server socket"},
    {"UnknownLongOptionAlone", {"--helpme"}, 2,
     "Option --helpme refused: the program has no such option (--help lists them)\n",
     "capture:"},
};
// clang-format on

std::string vlserverOutput(const std::string& name, const std::vector<std::string>& args,
                           int* status)
{
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + "_" + name +
                                   ".log";
    vltest::ChildProcess server;
    std::vector<std::string> all = {VLSERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    if (!server.start(all, outputPath) || !server.waitExit(10000)) {
        *status = -1;
    } else {
        *status = server.exitStatus();
    }
    const std::string output = server.output();
    std::remove(outputPath.c_str());
    return output;
}

class VlserverCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(VlserverCommandLine, EndsWithItsStatusAndOpensNothing)
{
    const CommandLineCase& c = GetParam();
    int status = -1;
    const std::string output = vlserverOutput(c.name, c.args, &status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << output;
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    EXPECT_EQ(output.find(c.forbidden), std::string::npos) << output;
    EXPECT_EQ(output.find("Initializing server"), std::string::npos) << output;
    // A refused command line ends with one line pointing at --help, not
    // with the usage; asking for help prints all of it.
    const std::string pointer = "Try 'vlserver --help' for more information.\n";
    if (c.exitCode == 2) {
        EXPECT_TRUE(output.size() >= pointer.size() &&
                    output.compare(output.size() - pointer.size(), pointer.size(), pointer) == 0)
            << output;
        EXPECT_EQ(output.find("Capture options:"), std::string::npos) << output;
    } else {
        EXPECT_EQ(output.find(pointer), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VlserverCommandLine, testing::ValuesIn(commandLineCases),
                         [](const testing::TestParamInfo<CommandLineCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// -h as the argument of -d is the resource directory, not a request for help:
// the server runs.
TEST(Vlserver, HelpAsAnOptionArgumentIsNoHelp)
{
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + "_dh.log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic=64x48", "-d", "-h"}, outputPath));
    EXPECT_TRUE(vltest::waitFor(
        [&] { return server.output().find("(5901)\n") != std::string::npos; }, 10000))
        << server.output();
    const int status = server.stop(SIGTERM);
    const std::string output = server.output();
    std::remove(outputPath.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("\tresource directory -h\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\twidth:  64\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Capture options:"), std::string::npos) << output;
}

}  // namespace

namespace {

// A viewer that never reads and streams pixel format changes (colour-map
// mode and back) as fast as the socket takes them: the server's memory
// stays bounded while it floods and comes back after it leaves, and a
// newcomer still gets its version text.  The figures are printed for the
// record; the limits asserted are far above them and far below what an
// unbounded queue reaches (gigabytes within half a minute).
TEST(Vlserver, FloodingViewerNeitherGrowsTheServerNorHoldsANewcomer)
{
    const std::string outputPath = "/tmp/vlserver_flood_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic=320x240", "-m", "0", "-s", "240x320"},
                             outputPath));
    const int flooder = viewerThroughHandshake();
    ASSERT_GE(flooder, 0);
    const long idle = residentKiB(server.pid());
    ASSERT_GT(idle, 0);

    const char colourMapFormat[20] = {0, 0, 0, 0, 8, 8, 0, 0};
    const char trueColourFormat[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, -1, 0, -1, 0, -1, 16, 8, 0};
    std::string burst;
    for (int i = 0; i < 2000; ++i) {
        burst.append(colourMapFormat, sizeof colourMapFormat);
        burst.append(trueColourFormat, sizeof trueColourFormat);
    }
    long peak = idle;
    size_t sent = 0;
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < floodEnd) {
        const ssize_t n = send(flooder, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        peak = std::max(peak, residentKiB(server.pid()));
    }

    // A newcomer while the flood's bytes are still being read.
    const auto knocked = std::chrono::steady_clock::now();
    const int newcomer = connectTo5901(0, 5);
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(readBytes(newcomer, 12), "RFB 003.008\n");
    const auto answered = std::chrono::steady_clock::now();
    close(flooder);
    close(newcomer);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB(server.pid());

    std::printf(
        "flood: %zu bytes sent in 3 s; RSS idle %ld KiB, peak %ld KiB, after %ld KiB; "
        "newcomer's version after %lld ms\n",
        sent, idle, peak, after,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(answered - knocked).count()));
    EXPECT_GT(sent, 100000u);
    EXPECT_LT(peak - idle, 256L * 1024) << "KiB grown while flooded";
    EXPECT_LT(after - idle, 64L * 1024) << "KiB kept after the viewer left";

    const int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::remove(outputPath.c_str());
}

}  // namespace
