// Tests on the fixed port 5901.  CTest runs this program inside a private
// network namespace with loopback up (vlm_add_private_network_tests), where
// the port is free and a name lookup cannot leave the machine.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace nettest;
using testing::MatchesRegex;

namespace {

constexpr uint16_t RFB_PORT = 5901;

class FixedPort : public testing::Test {
protected:
    void SetUp() override
    {
        script = Script{};
        vl_netInit();
    }
    void TearDown() override
    {
        VlLogCapture quiet;
        vl_netDeinit();
    }

    // Connects to 5901, has the loop accept and echo one message.
    void serveOneClient(int* clientOut)
    {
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

TEST_F(FixedPort, Port5901ReopensRightAfterAServedConnection)
{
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

TEST_F(FixedPort, FailedResolutionPrintsCodeNameAndNull)
{
    // Only loopback exists here, so the lookup cannot leave the machine.
    VlLogCapture log;
    EXPECT_EQ(vl_dnsResolve("nonexistent.invalid"), 0u);
    EXPECT_THAT(log.text(),
                MatchesRegex("vl_dnsResolve error -?[0-9]+ for nonexistent\\.invalid \\(nil\\)\n"));
}

}  // namespace
