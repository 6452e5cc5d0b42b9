// The vlserver program on the fixed port 5901, inside a private network
// namespace (CTest runs this program through vlm_add_private_network_tests):
// a libvncclient viewer connects, receives the moving test picture, and
// SIGTERM shuts the program down cleanly.
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/vl_version.h"
#include "tests/support/child_process.h"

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

TEST_P(Vlserver, ViewerWatchesThePictureAndSigtermShutsDown) {
    const bool verbose = GetParam();
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    std::vector<std::string> args = {VLSERVER_PATH, "--synthetic", "-m", "0", "-s", "300x400"};
    if (verbose) args.insert(args.begin() + 1, "--verbose");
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
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Verbose" : "Plain");
                         });

TEST(VlserverVersion, PrintsTheVersionAndServesNothing) {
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

}  // namespace
