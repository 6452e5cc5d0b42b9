// Tests on the fixed port 5901.  They run only inside a private network
// namespace: FixedPort.RunsInPrivateNamespace re-runs this binary under
// `unshare -n` with the loopback interface up, where the NetNamespace tests
// do the work.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace nettest;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

constexpr const char* NAMESPACE_ENV = "VLM_NET_IN_NAMESPACE";
constexpr uint16_t RFB_PORT = 5901;

bool inNamespace() { return std::getenv(NAMESPACE_ENV) != nullptr; }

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

TEST(FixedPort, RunsInPrivateNamespace) {
    if (inNamespace()) {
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
                          "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" --gtest_filter=NetNamespace.*' '" +
                          self + "' 2>&1";
    std::string output = runCommand(command, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("[  PASSED  ]")) << output;
    EXPECT_THAT(output, Not(HasSubstr("[  SKIPPED ]"))) << output;
}

class NetNamespace : public testing::Test {
protected:
    void SetUp() override {
        if (!inNamespace()) {
            GTEST_SKIP() << "runs inside the private namespace only";
        }
        script = Script{};
        vl_netInit();
    }
    void TearDown() override {
        VlLogCapture quiet;
        vl_netDeinit();
    }

    // Connects to 5901, has the loop accept and echo one message.
    void serveOneClient(int* clientOut) {
        int client = connectLoopback(RFB_PORT);
        ASSERT_GE(client, 0);
        *clientOut = client;
        VlLogCapture quiet;
        ASSERT_TRUE(waitReadable(pVlServerCleint->srvSock[0]));
        vl_serverRun(0);
        int32_t served = pVlServerCleint->cliSock[0];
        ASSERT_NE(served, -1);
        script.echo = true;
        ASSERT_TRUE(sendAll(client, "ping"));
        ASSERT_TRUE(waitReadable(served));
        vl_serverRun(0);
        EXPECT_EQ(readExactly(client, 4), "ping");
    }
};

TEST_F(NetNamespace, Port5901ReopensRightAfterAServedConnection) {
    {
        VlLogCapture quiet;
        ASSERT_GE(vl_serverPortOpen(RFB_PORT, recordingHandler, 1), 0);
    }
    int client = -1;
    serveOneClient(&client);

    // The server side closes first, so its end of the connection lingers in
    // TIME_WAIT on port 5901.
    {
        VlLogCapture quiet;
        ASSERT_EQ(vl_serverPortClose(RFB_PORT, recordingHandler), 1);
    }
    EXPECT_TRUE(peerClosed(client));
    close(client);

    VlLogCapture log;
    int32_t reopened = vl_serverPortOpen(RFB_PORT, recordingHandler, 1);
    ASSERT_GE(reopened, 0) << log.text();
    EXPECT_EQ(log.text(), "Create TCP socket\n" + format("server socket %x(5901)\n", reopened));

    int second = -1;
    serveOneClient(&second);
    close(second);
}

TEST_F(NetNamespace, FailedResolutionPrintsCodeNameAndNull) {
    // Only loopback exists here, so the lookup cannot leave the machine.
    VlLogCapture log;
    EXPECT_EQ(vl_dnsResolve("nonexistent.invalid"), 0u);
    EXPECT_THAT(log.text(), MatchesRegex("vl_dnsResolve error -?[0-9]+ for nonexistent\\.invalid \\(nil\\)\n"));
}

}  // namespace
