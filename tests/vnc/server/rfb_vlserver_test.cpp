// The vlserver program on the fixed port 5901, inside a private network
// namespace: a libvncclient viewer connects, receives the moving test
// picture, and SIGTERM shuts the program down cleanly.
// Vlserver.RunsInPrivateNamespace re-runs this binary under `unshare -n`
// with the loopback interface up, where the VlserverNamespace tests run.
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* NAMESPACE_ENV = "VLM_VLSERVER_IN_NAMESPACE";

std::string runCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    *status = pclose(pipe);
    return output;
}

TEST(Vlserver, RunsInPrivateNamespace) {
    if (std::getenv(NAMESPACE_ENV) != nullptr) {
        GTEST_SKIP() << "already inside the namespace";
    }
    int status = 0;
    runCommand("unshare -n true 2>&1", &status);
    if (status != 0) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root and unshare)";
    }
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    std::string command = std::string(NAMESPACE_ENV) +
                          "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                          "--gtest_filter=VlserverNamespace.*' '" +
                          self + "' 2>&1";
    std::string output = runCommand(command, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

int updates = 0;
void onFinishedUpdate(rfbClient*) { ++updates; }
void quietClientLog(const char*, ...) {}

TEST(VlserverNamespace, ViewerWatchesThePictureAndSigtermShutsDown) {
    if (std::getenv(NAMESPACE_ENV) == nullptr) {
        GTEST_SKIP() << "runs only inside the private namespace";
    }
    const std::string outputPath = "/tmp/vlserver_test_" + std::to_string(getpid()) + ".log";
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        FILE* out = std::freopen(outputPath.c_str(), "w", stdout);
        (void)out;
        execl(VLSERVER_PATH, "vlserver", "--synthetic", "-m", "0", "-s", "300x400",
              static_cast<char*>(nullptr));
        _exit(127);
    }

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

    ASSERT_EQ(kill(server, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    FILE* log = std::fopen(outputPath.c_str(), "r");
    ASSERT_NE(log, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) {
        output.append(buffer, n);
    }
    std::fclose(log);
    std::remove(outputPath.c_str());
    EXPECT_NE(output.find("\tvirtual display size 300x400\n"), std::string::npos) << output;
    EXPECT_NE(output.find("server socket"), std::string::npos);
    EXPECT_NE(output.find("(5901)\n"), std::string::npos);
    EXPECT_NE(output.find("DeInitializing vnc server...\n"), std::string::npos) << output;
}

}  // namespace
