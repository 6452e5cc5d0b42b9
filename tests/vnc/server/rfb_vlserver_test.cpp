// The vlserver program on the fixed port 5901, inside a private network
// namespace (CTest runs this program through vlm_add_private_network_tests):
// a libvncclient viewer connects, receives the moving test picture, and
// SIGTERM shuts the program down cleanly.
#include <rfb/rfbclient.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int updates = 0;
void onFinishedUpdate(rfbClient*) { ++updates; }
void quietClientLog(const char*, ...) {}

TEST(Vlserver, ViewerWatchesThePictureAndSigtermShutsDown) {
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic", "-m", "0", "-s", "300x400"}, outputPath));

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
}

// Reads exactly n bytes from a blocking socket (with a receive time-out).
std::string readBytes(int fd, size_t n) {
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

// A viewer that asks for raw updates of a changing picture and then never
// reads: SIGTERM still ends the run at once, and the viewer was neither
// waited on nor dropped before (that would take ten seconds of stalling).
TEST(Vlserver, SigtermEndsTheRunWhileAViewerStopsReading) {
    const std::string outputPath = "/tmp/vlserver_stuck_" + std::to_string(getpid()) + ".log";
    vltest::ChildProcess server;
    ASSERT_TRUE(server.start({VLSERVER_PATH, "--synthetic=1280x720", "-m", "0", "-s", "720x1280"},
                             outputPath));
    int fd = -1;
    for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval wait = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(5901);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readBytes(fd, 12), "RFB 003.008\n");
    ASSERT_EQ(send(fd, "RFB 003.008\n", 12, 0), 12);
    ASSERT_EQ(readBytes(fd, 2).size(), 2u);
    ASSERT_EQ(send(fd, "\x01", 1, 0), 1);
    ASSERT_EQ(readBytes(fd, 4).size(), 4u);
    ASSERT_EQ(send(fd, "\x01", 1, 0), 1);
    ASSERT_EQ(readBytes(fd, 37).size(), 37u);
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

}  // namespace
