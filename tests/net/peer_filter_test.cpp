// The peer filter of the service loop: a newcomer from another address is
// accepted and closed at once with the reject lines, without the replace
// question and without touching the slot's client; an allowed newcomer goes
// the usual way.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace nettest;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint32_t SECOND_LOOPBACK = 0x7f000002;  // 127.0.0.2

// A port that is free now, so that the slot records a real port number.
uint16_t freePort() {
    int sock = loopbackTcpSocket(1);
    uint16_t port = localPort(sock);
    close(sock);
    return port;
}

// A blocking client from 127.0.0.x to 127.0.0.1:port.
int connectFrom(uint32_t localAddress, uint16_t port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(localAddress);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

class PeerFilterTest : public testing::Test {
protected:
    void SetUp() override {
        script = Script{};
        clockNow = 1'000'000;
        clockStep = 0;
        vl_setClock(testClock);
        vl_netInit();
        port = freePort();
        VlLogCapture quiet;
        listenSock = vl_serverPortOpen(port, recordingHandler, 1);
        ASSERT_GE(listenSock, 0);
        vl_serverRun(0);
        vl_setPeerFilter(port, LOOPBACK);
    }

    void TearDown() override {
        vl_setPeerFilter(port, 0);
        VlLogCapture quiet;
        vl_netDeinit();
        vl_setClock(nullptr);
        for (int sock : clients) {
            close(sock);
        }
    }

    int connectClient(uint32_t from) {
        int sock = connectFrom(from, port);
        EXPECT_GE(sock, 0);
        clients.push_back(sock);
        waitReadable(listenSock);
        return sock;
    }

    uint16_t port = 0;
    int32_t listenSock = -1;
    std::vector<int> clients;
};

TEST_F(PeerFilterTest, OtherAddressIsRejectedWithoutAnyCall) {
    int newcomer = connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr(format("reject() %d \n", listenSock)));
    EXPECT_THAT(log.text(), HasSubstr("reject client 127.0.0.2("));
    EXPECT_THAT(log.text(), Not(HasSubstr("Handling client")));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    ASSERT_TRUE(waitReadable(newcomer));
    EXPECT_TRUE(peerClosed(newcomer));
}

TEST_F(PeerFilterTest, OtherAddressLeavesTheClientAlone) {
    connectClient(LOOPBACK);
    {
        VlLogCapture quiet;
        vl_serverRun(0);
    }
    const int32_t served = pVlServerCleint->cliSock[0];
    ASSERT_NE(served, -1);
    script.calls.clear();

    int newcomer = connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr("reject client 127.0.0.2("));
    EXPECT_TRUE(script.calls.empty());  // no replace question
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    ASSERT_TRUE(waitReadable(newcomer));
    EXPECT_TRUE(peerClosed(newcomer));
}

TEST_F(PeerFilterTest, AllowedAddressIsAcceptedAsUsual) {
    connectClient(LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    const int32_t sock = pVlServerCleint->cliSock[0];
    ASSERT_NE(sock, -1);
    EXPECT_THAT(log.text(), HasSubstr(format("accept() %d \nHandling client 127.0.0.1(%d)\n",
                                             listenSock, sock)));
    EXPECT_EQ(script.calls,
              (std::vector<Call>{{0, true, PORT_NOTIFY, -1}, {0, true, PORT_NOTIFY, sock}}));
}

TEST_F(PeerFilterTest, AllowedNewcomerStillFacesTheReplaceQuestion) {
    connectClient(LOOPBACK);
    {
        VlLogCapture quiet;
        vl_serverRun(0);
    }
    const int32_t served = pVlServerCleint->cliSock[0];
    script.calls.clear();
    script.replaceAnswer = 0;

    int newcomer = connectClient(LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_EQ(script.calls, (std::vector<Call>{{-1, false, PORT_NOTIFY, -2}}));
    EXPECT_THAT(log.text(), HasSubstr(format("reject() %d \nreject client 127.0.0.1(", listenSock)));
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    ASSERT_TRUE(waitReadable(newcomer));
    EXPECT_TRUE(peerClosed(newcomer));
}

TEST_F(PeerFilterTest, RemovedFilterLetsAnyAddressIn) {
    vl_setPeerFilter(port, 0);
    connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr("Handling client 127.0.0.2("));
    EXPECT_NE(pVlServerCleint->cliSock[0], -1);
}

TEST_F(PeerFilterTest, FilterOfAnotherPortDoesNotApply) {
    vl_setPeerFilter(port, 0);
    vl_setPeerFilter(static_cast<uint16_t>(port + 1), LOOPBACK);
    connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr("Handling client 127.0.0.2("));
    vl_setPeerFilter(static_cast<uint16_t>(port + 1), 0);
}

}  // namespace
