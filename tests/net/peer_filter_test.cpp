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
using testing::MatchesRegex;

namespace {

constexpr uint32_t SECOND_LOOPBACK = 0x7f000002;  // 127.0.0.2

// A port that is free now, so that the slot records a real port number.
uint16_t freePort()
{
    int sock = listenLoopback(0, 1);
    uint16_t port = localPort(sock);
    close(sock);
    return port;
}

class PeerFilterTest : public ServiceLoopFixture {
protected:
    void SetUp() override
    {
        ServiceLoopFixture::SetUp();
        port = freePort();
        VlLogCapture quiet;
        listenSock = vl_serverPortOpen(port, recordingHandler, 1);
        ASSERT_GE(listenSock, 0);
        ASSERT_EQ(vl_setPeerFilter(port, LOOPBACK), 1);
    }

    void TearDown() override
    {
        vl_setPeerFilter(port, 0);
        ServiceLoopFixture::TearDown();
    }

    // Has a client from 127.0.0.1 accepted; returns its socket in the slot.
    int32_t serveAllowedClient()
    {
        connectClient(LOOPBACK);
        VlLogCapture quiet;
        vl_serverRun(0);
        EXPECT_NE(pVlServerCleint->cliSock[0], -1);
        script.calls.clear();
        return pVlServerCleint->cliSock[0];
    }

    // The whole log of a run that turned a newcomer from `address` away.
    std::string rejectLog(const char* address) const
    {
        std::string pattern;
        for (const char* p = address; *p != '\0'; ++p) {
            if (*p == '.')
                pattern += '\\';
            pattern += *p;
        }
        return format("Starting server:\nreject\\(\\) %d \nreject client %s\\([0-9]+\\)\n",
                      listenSock, pattern.c_str());
    }

    int connectClient(uint32_t from)
    {
        int sock = connectFrom(from, port);
        EXPECT_GE(sock, 0);
        clients.push_back(sock);
        waitReadable(listenSock);
        return sock;
    }

    uint16_t port = 0;
    int32_t listenSock = -1;
};

// A newcomer from another address is turned away without a call, whether
// or not the slot serves a client, and that client stays.
class OtherAddressTest : public PeerFilterTest, public testing::WithParamInterface<bool> {};

TEST_P(OtherAddressTest, IsRejectedWithoutAnyCallAndLeavesTheClientAlone)
{
    const bool withClient = GetParam();
    const int32_t served = withClient ? serveAllowedClient() : -1;

    int newcomer = connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), MatchesRegex(rejectLog("127.0.0.2")));
    EXPECT_TRUE(script.calls.empty());  // not even the replace question
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    ASSERT_TRUE(waitReadable(newcomer));
    EXPECT_TRUE(peerClosed(newcomer));
}

INSTANTIATE_TEST_SUITE_P(Slot, OtherAddressTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& paramInfo) {
                             return paramInfo.param ? "ServingAClient" : "Free";
                         });

TEST_F(PeerFilterTest, AllowedAddressIsAcceptedAsUsual)
{
    connectClient(LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    const int32_t sock = pVlServerCleint->cliSock[0];
    ASSERT_NE(sock, -1);
    EXPECT_EQ(log.text(), format("Starting server:\naccept() %d \nHandling client 127.0.0.1(%d)\n"
                                 "pVlServerCleint->cliSock[i] %x\nCalling handler\n",
                                 listenSock, sock, static_cast<unsigned>(sock)));
    EXPECT_EQ(script.calls,
              (std::vector<Call>{{0, true, PORT_NOTIFY, -1}, {0, true, PORT_NOTIFY, sock}}));
}

TEST_F(PeerFilterTest, AllowedNewcomerStillFacesTheReplaceQuestion)
{
    const int32_t served = serveAllowedClient();
    script.replaceAnswer = 0;

    int newcomer = connectClient(LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_EQ(script.calls, (std::vector<Call>{{-1, false, PORT_NOTIFY, -2}}));
    EXPECT_THAT(log.text(), MatchesRegex(rejectLog("127.0.0.1")));
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    ASSERT_TRUE(waitReadable(newcomer));
    EXPECT_TRUE(peerClosed(newcomer));
}

TEST_F(PeerFilterTest, RemovedFilterLetsAnyAddressIn)
{
    vl_setPeerFilter(port, 0);
    connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr("Handling client 127.0.0.2("));
    EXPECT_NE(pVlServerCleint->cliSock[0], -1);
}

TEST_F(PeerFilterTest, FilterOfAnotherPortDoesNotApply)
{
    vl_setPeerFilter(port, 0);
    vl_setPeerFilter(static_cast<uint16_t>(port + 1), LOOPBACK);
    connectClient(SECOND_LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(log.text(), HasSubstr("Handling client 127.0.0.2("));
    vl_setPeerFilter(static_cast<uint16_t>(port + 1), 0);
}

// A newcomer the filter let through is closed when the callback closes the
// port while asked about it: it is neither served nor left open.
TEST_F(PeerFilterTest, AllowedNewcomerIsClosedWhenTheCallbackClosesThePort)
{
    ASSERT_NE(serveAllowedClient(), -1);
    script.replaceAnswer = 0;
    script.onCall = [this](int32_t slot, ServerPortTable* table, PortEvent) {
        if (slot == -1 && table == nullptr) {
            vl_serverPortClose(port, recordingHandler);
        }
    };

    int newcomer = connectClient(LOOPBACK);
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_EQ(log.text(), "Starting server:\n");
    EXPECT_EQ(pVlServerCleint->srvSock[0], -1);
    EXPECT_TRUE(peerClosed(newcomer));
}

// An adopted connection (a socketpair end: no address at all) enters as an
// accepted one would, past the filter: into a free slot with the two accept
// calls, beside a client through the replace question.  The slot's answer
// decides, and what it turns away is closed.
struct AdoptCase {
    const char* name;
    bool withClient;
    int32_t replaceAnswer;
    const char* where;  // "client", "beside" or "closed"
};
const AdoptCase adoptCases[] = {
    {"IntoAFreeSlot", false, 1, "client"},
    {"BesideTheClient", true, VL_NEWCOMER_BESIDE, "beside"},
    {"TurnedAway", true, 0, "closed"},
};
class AdoptTest : public PeerFilterTest, public testing::WithParamInterface<AdoptCase> {};

TEST_P(AdoptTest, EntersAsAnAcceptedConnectionWithoutTheFilter)
{
    const AdoptCase& c = GetParam();
    const int32_t served = c.withClient ? serveAllowedClient() : -1;
    script.replaceAnswer = c.replaceAnswer;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    clients.push_back(ends[1]);
    VlLogCapture log;
    const int32_t taken = vl_adoptClient(port, ends[0]);
    EXPECT_EQ(taken, std::string(c.where) == "closed" ? 0 : 1);
    if (std::string(c.where) == "client") {
        EXPECT_EQ(pVlServerCleint->cliSock[0], ends[0]);
        EXPECT_EQ(script.calls,
                  (std::vector<Call>{{0, true, PORT_NOTIFY, -1}, {0, true, PORT_NOTIFY, ends[0]}}));
    } else {
        EXPECT_EQ(script.calls.at(0), (Call{-1, false, PORT_NOTIFY, -2}));
        EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    }
    bool beside = false;
    for (int32_t side : pVlServerCleint->sideSock[0])
        beside = beside || side == ends[0];
    EXPECT_EQ(beside, std::string(c.where) == "beside");
    // The filter turns nobody away; only the slot's own answer of 0 does.
    EXPECT_EQ(log.text().find("reject client") != std::string::npos,
              std::string(c.where) == "closed")
        << log.text();
    if (std::string(c.where) == "closed") {
        ASSERT_TRUE(waitReadable(ends[1]));
        EXPECT_TRUE(peerClosed(ends[1]));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdoptTest, testing::ValuesIn(adoptCases),
                         [](const testing::TestParamInfo<AdoptCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(PeerFilterTest, AdoptingOnAPortNobodyServesClosesTheConnection)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    clients.push_back(ends[1]);
    EXPECT_EQ(vl_adoptClient(static_cast<uint16_t>(port + 1), ends[0]), 0);
    EXPECT_TRUE(script.calls.empty());
    ASSERT_TRUE(waitReadable(ends[1]));
    EXPECT_TRUE(peerClosed(ends[1]));
}

TEST_F(PeerFilterTest, FilterThatFindsNoRoomSaysSo)
{
    std::vector<uint16_t> others;
    for (uint16_t other = 1; others.size() < static_cast<size_t>(VL_MAX_PORTS - 1); ++other) {
        if (other != port) {
            ASSERT_EQ(vl_setPeerFilter(other, LOOPBACK), 1);
            others.push_back(other);
        }
    }
    const uint16_t ninth = static_cast<uint16_t>(port == 1000 ? 1001 : 1000);
    EXPECT_EQ(vl_setPeerFilter(ninth, LOOPBACK), 0);
    EXPECT_EQ(vl_setPeerFilter(port, SECOND_LOOPBACK), 1);  // its own entry is replaced
    EXPECT_EQ(vl_setPeerFilter(0, LOOPBACK), 0);
    for (uint16_t other : others) {
        EXPECT_EQ(vl_setPeerFilter(other, 0), 1);
    }
    EXPECT_EQ(vl_setPeerFilter(ninth, LOOPBACK), 1);
    EXPECT_EQ(vl_setPeerFilter(ninth, 0), 1);
}

}  // namespace
