// The port table and the service loop over real loopback sockets, with the
// tick clock under the test's control.
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/net/net_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

// Differs from -1, the client of a slot that holds none, so comparing recorded calls tells a call
// without a table from one for an empty slot.
constexpr int32_t NO_TABLE = -2;  // Call::cliSock of a call without a table

// Tests drive the loop one iteration at a time with vl_serverRun(0) and then compare its traces:
// the calls recorded in script.calls, the printed lines and the slots of pVlServerCleint. A socket
// that an iteration is to find ready is awaited first, so the outcome does not hang on loopback
// timing.
class ServiceLoopTest : public ServiceLoopFixture {
protected:
    // Opens a TCP slot with recordingHandler on an ephemeral port.
    int32_t openTcp()
    {
        VlLogCapture quiet;
        int32_t sock = vl_serverPortOpen(0, recordingHandler, 1);
        EXPECT_GE(sock, 0);
        return sock;
    }

    int32_t openUdp()
    {
        VlLogCapture quiet;
        int32_t sock = vl_serverPortOpen(0, recordingHandler, 0);
        EXPECT_GE(sock, 0);
        return sock;
    }

    int connectClient(int32_t listenSock)
    {
        int sock = connectLoopback(localPort(listenSock));
        EXPECT_GE(sock, 0);
        clients.push_back(sock);
        return sock;
    }

    // Connects a client to the slot and runs the loop once to accept it;
    // returns the client end.
    int acceptedClient(int32_t slot)
    {
        int sock = connectClient(pVlServerCleint->srvSock[slot]);
        // One iteration looks at the sockets once, so the connection must be pending by then.
        waitReadable(pVlServerCleint->srvSock[slot]);
        VlLogCapture quiet;
        vl_serverRun(0);
        EXPECT_NE(pVlServerCleint->cliSock[slot], -1);
        script.calls.clear();
        return sock;
    }

    // The slot-0 client whose server end is `served` gets text echoed: one
    // PORT_READABLE call, and the bytes come back.
    void expectServed(int client, int32_t served, const std::string& text)
    {
        script.calls.clear();
        script.echo = true;
        ASSERT_TRUE(sendAll(client, text));
        waitReadable(served);
        vl_serverRun(0);
        // An exact match: a second readable call, or a tick in the same iteration, would fail
        // here.
        EXPECT_THAT(script.calls, ElementsAre(Call{0, true, PORT_READABLE, served}));
        EXPECT_EQ(readExactly(client, text.size()), text);
    }

    // Makes the next tick due at exactly `at`: whatever lastTickTime was,
    // a run at at-200 leaves it within 49 ms before that, so a run at `at`
    // ticks and stores `at`.
    void tickAt(uint32_t at)
    {
        VlLogCapture quiet;
        clockStep = 0;
        // For at = 5000 the first run reads 4800. It ticks and stores 4800 if more than 49 ms have
        // passed; otherwise the stored time lies in 4751 to 4800. The run at 5000 is then 200 to
        // 249 ms later, past the threshold either way. The subtraction is unsigned, so times near
        // the wrap work too.
        clockNow = at - 200;
        vl_serverRun(0);
        clockNow = at;
        vl_serverRun(0);
        script.calls.clear();
    }
};

Call tableCall(int32_t slot, PortEvent event, int32_t cli) { return Call{slot, true, event, cli}; }
// Without a table the slot tells the meaning: a slot number says that its client was dropped,
// while -1 is the question whether a newcomer may replace the client, or the notice of
// vl_netDeinit.
Call nullCall(int32_t slot) { return Call{slot, false, PORT_NOTIFY, NO_TABLE}; }

TEST_F(ServiceLoopTest, AcceptNotifiesBeforeAndAfterAndServesTheClient)
{
    int32_t srv = openTcp();
    int client = connectClient(srv);
    waitReadable(srv);

    VlLogCapture log;
    vl_serverRun(0);
    int32_t accepted = pVlServerCleint->cliSock[0];
    ASSERT_NE(accepted, -1);
    EXPECT_THAT(script.calls,
                ElementsAre(tableCall(0, PORT_NOTIFY, -1), tableCall(0, PORT_NOTIFY, accepted)));
    // The number after the address is the descriptor, not the client's port, and the next line
    // repeats it in hex: descriptor 12 prints as (12) and then as c.
    EXPECT_EQ(log.text(), "Starting server:\n" + format("accept() %d \n", srv) +
                              format("Handling client 127.0.0.1(%d)\n", accepted) +
                              format("pVlServerCleint->cliSock[i] %x\n", accepted) +
                              "Calling handler\n");
    EXPECT_EQ(vl_clientCount(0), 1);

    expectServed(client, accepted, "ping");
}

TEST_F(ServiceLoopTest, SecondClientReplacesTheFirstOnNonZeroAnswer)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int second = connectClient(srv);
    waitReadable(srv);

    script.replaceAnswer = 1;
    VlLogCapture log;
    vl_serverRun(0);
    // Read from the table and not compared with the old number: once the first end is closed, the
    // system may hand the same descriptor out again.
    int32_t secondServed = pVlServerCleint->cliSock[0];
    ASSERT_NE(secondServed, -1);
    // The old client goes without a (slot, null) call; the newcomer gets the
    // two accept notices.
    EXPECT_THAT(script.calls, ElementsAre(nullCall(-1), tableCall(0, PORT_NOTIFY, -1),
                                          tableCall(0, PORT_NOTIFY, secondServed)));
    EXPECT_THAT(log.text(), Not(HasSubstr("reject")));
    EXPECT_TRUE(peerClosed(first));

    expectServed(second, secondServed, "hi");
}

TEST_F(ServiceLoopTest, SecondClientIsRefusedOnZeroAnswer)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    int second = connectClient(srv);
    waitReadable(srv);

    script.replaceAnswer = 0;
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(script.calls, ElementsAre(nullCall(-1)));
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    EXPECT_THAT(log.text(), MatchesRegex(format("Starting server:\nreject\\(\\) %d \n"
                                                "reject client 127\\.0\\.0\\.1\\([0-9]+\\)\n",
                                                srv)));
    EXPECT_TRUE(peerClosed(second));

    // The first client is still served.
    expectServed(first, served, "still");
}

// A newcomer held beside the client: the client is served on, the newcomer
// is the callback's through PORT_NEWCOMER until it becomes the client.
TEST_F(ServiceLoopTest, NewcomerHeldBesideTheClientUntilPromoted)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    int second = connectClient(srv);
    waitReadable(srv);

    script.replaceAnswer = VL_NEWCOMER_BESIDE;
    vl_serverRun(0);
    const int32_t waiting = pVlServerCleint->sideSock[0][0];
    ASSERT_NE(waiting, -1);
    EXPECT_THAT(script.calls, ElementsAre(nullCall(-1), tableCall(0, PORT_NEWCOMER, served)));
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    expectServed(first, served, "still");

    // Its bytes reach the callback as PORT_NEWCOMER, not PORT_READABLE.
    script.calls.clear();
    ASSERT_TRUE(sendAll(second, "hello"));
    waitReadable(waiting);
    vl_serverRun(0);
    EXPECT_THAT(script.calls, ElementsAre(tableCall(0, PORT_NEWCOMER, served)));

    // Promoted: the newcomer is the client; the old client is closed.
    EXPECT_EQ(vl_promoteBeside(pVlServerCleint, 0, waiting), waiting);
    EXPECT_EQ(pVlServerCleint->cliSock[0], waiting);
    EXPECT_EQ(pVlServerCleint->sideSock[0][0], -1);
    EXPECT_TRUE(peerClosed(first));
    script.calls.clear();
    expectServed(second, waiting, "now");
    EXPECT_EQ(vl_promoteBeside(pVlServerCleint, 0, waiting), -1) << "nobody waits";
}

// Several newcomers are held beside the client at once, each named to the
// callback by eventSock; promoting one leaves the others held, and the
// port's close ends them all.
TEST_F(ServiceLoopTest, SeveralNewcomersHeldBesideEachNamedByItsSocket)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    const int32_t served = pVlServerCleint->cliSock[0];
    script.replaceAnswer = VL_NEWCOMER_BESIDE;
    int peers[3];
    int32_t held[3];
    for (int i = 0; i < 3; ++i) {
        peers[i] = connectClient(srv);
        waitReadable(srv);
        script.newcomerSocks.clear();
        vl_serverRun(0);
        ASSERT_EQ(script.newcomerSocks.size(), 1u);
        held[i] = script.newcomerSocks[0];
        EXPECT_TRUE(vl_holdsBeside(pVlServerCleint, 0, held[i]));
    }
    EXPECT_NE(held[0], held[1]);
    EXPECT_NE(held[1], held[2]);
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);

    // The bytes of the second reach the callback with its own socket.
    script.newcomerSocks.clear();
    ASSERT_TRUE(sendAll(peers[1], "hello"));
    waitReadable(held[1]);
    vl_serverRun(0);
    EXPECT_EQ(script.newcomerSocks, std::vector<int32_t>{held[1]});

    // The second becomes the client; the first and third stay beside it.
    EXPECT_EQ(vl_promoteBeside(pVlServerCleint, 0, held[1]), held[1]);
    EXPECT_EQ(pVlServerCleint->cliSock[0], held[1]);
    EXPECT_TRUE(peerClosed(first));
    EXPECT_FALSE(vl_holdsBeside(pVlServerCleint, 0, held[1]));
    EXPECT_TRUE(vl_holdsBeside(pVlServerCleint, 0, held[0]));
    EXPECT_TRUE(vl_holdsBeside(pVlServerCleint, 0, held[2]));

    // One closed through the layer goes alone.
    vl_closeClient(pVlServerCleint, held[0]);
    EXPECT_TRUE(peerClosed(peers[0]));
    EXPECT_TRUE(vl_holdsBeside(pVlServerCleint, 0, held[2]));

    // The port's close takes the rest.
    VlLogCapture quiet;
    EXPECT_EQ(vl_serverPortClose(static_cast<uint16_t>(pVlServerCleint->port[0]), recordingHandler),
              1);
    EXPECT_TRUE(peerClosed(peers[2]));
    EXPECT_TRUE(peerClosed(peers[1]));
}

// A newcomer whose callback answers 0 is closed; the client stays.
TEST_F(ServiceLoopTest, NewcomerAnsweredZeroIsClosedAndTheClientStays)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    int second = connectClient(srv);
    waitReadable(srv);
    script.replaceAnswer = VL_NEWCOMER_BESIDE;
    vl_serverRun(0);
    const int32_t waiting = pVlServerCleint->sideSock[0][0];
    ASSERT_NE(waiting, -1);
    script.newcomerAnswer = 0;
    ASSERT_TRUE(sendAll(second, "x"));
    waitReadable(waiting);
    vl_serverRun(0);
    EXPECT_EQ(pVlServerCleint->sideSock[0][0], -1);
    EXPECT_TRUE(peerClosed(second));
    EXPECT_EQ(pVlServerCleint->cliSock[0], served);
    expectServed(first, served, "still");
}

TEST_F(ServiceLoopTest, ReadableAnswerZeroShutsTheConnectionAndFreesTheSlot)
{
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    ASSERT_TRUE(sendAll(first, "bye"));
    waitReadable(served);

    script.readableAnswer = 0;
    VlLogCapture log;
    vl_serverRun(0);
    EXPECT_THAT(script.calls, ElementsAre(tableCall(0, PORT_READABLE, served), nullCall(0)));
    EXPECT_EQ(log.text(), "Starting server:\n" + format("Connection %d Shudown.\n", served));
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_TRUE(peerClosed(first));
    EXPECT_EQ(vl_clientCount(0), 0);

    // The next client is taken without the replace question.
    script.calls.clear();
    connectClient(srv);
    waitReadable(srv);
    vl_serverRun(0);
    int32_t next = pVlServerCleint->cliSock[0];
    ASSERT_NE(next, -1);
    EXPECT_THAT(script.calls,
                ElementsAre(tableCall(0, PORT_NOTIFY, -1), tableCall(0, PORT_NOTIFY, next)));
}

// A client dropped in the client pass, by the loop or by the callback
// itself, leaves the slot free for a newcomer waiting in the same iteration.
class DropThenAcceptTest : public ServiceLoopTest, public testing::WithParamInterface<bool> {};

TEST_P(DropThenAcceptTest, NewcomerIsAcceptedInTheSameIterationWithoutTheQuestion)
{
    const bool callbackCloses = GetParam();
    int32_t srv = openTcp();
    int first = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    ASSERT_TRUE(sendAll(first, "x"));
    connectClient(srv);
    // Both sockets must be ready before the single run. Otherwise the newcomer would be taken by a
    // later iteration and the order of the two passes would not be tested.
    ASSERT_TRUE(waitReadable(served));
    ASSERT_TRUE(waitReadable(srv));

    script.closeOwnClient = callbackCloses;
    // A callback that closes its own client answers nonzero, so that the freed slot cannot be put
    // down to a drop by the loop.
    script.readableAnswer = callbackCloses ? 1 : 0;
    VlLogCapture log;
    vl_serverRun(0);
    int32_t next = pVlServerCleint->cliSock[0];
    ASSERT_NE(next, -1);
    std::vector<Call> expected{tableCall(0, PORT_READABLE, served)};
    // Only a drop by the loop is announced with (0, null); a callback that closed the client
    // itself is not told.
    if (!callbackCloses) {
        expected.push_back(nullCall(0));
    }
    expected.push_back(tableCall(0, PORT_NOTIFY, -1));
    expected.push_back(tableCall(0, PORT_NOTIFY, next));
    EXPECT_EQ(script.calls, expected);
    EXPECT_EQ(log.text().find("Shudown") != std::string::npos, !callbackCloses);
    EXPECT_TRUE(peerClosed(first));
}

INSTANTIATE_TEST_SUITE_P(ByLoopOrByCallback, DropThenAcceptTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& paramInfo) {
                             return paramInfo.param ? "CallbackClosesItsClient" : "LoopDropsOnZero";
                         });

TEST_F(ServiceLoopTest, ClientNumberedAboveTheSelectLimitIsServed)
{
    // With the usual FD_SETSIZE of 1024 this is 1124. A descriptor must be below the limit, hence
    // the limit of HIGH + 1, 1125.
    constexpr int HIGH = FD_SETSIZE + 100;
    DescriptorLimit limit(HIGH + 1);
    ASSERT_TRUE(limit.applied());
    openTcp();
    int client = acceptedClient(0);
    // The served end moves to a number no fd_set can hold.
    ASSERT_EQ(dup2(pVlServerCleint->cliSock[0], HIGH), HIGH);
    // dup2() made a second descriptor for the same connection, so closing the old one leaves it
    // open. The table must then name HIGH, or the loop would poll a closed number.
    close(pVlServerCleint->cliSock[0]);
    pVlServerCleint->cliSock[0] = HIGH;

    expectServed(client, HIGH, "high");
    {
        VlLogCapture quiet;
        vl_netDeinit();  // closes HIGH while the limit still allows it
    }
}

TEST_F(ServiceLoopTest, OpenPrintsTheSocketAndPort)
{
    VlLogCapture log;
    int32_t tcp = vl_serverPortOpen(0, recordingHandler, 1);
    int32_t udp = vl_serverPortOpen(0, otherHandler, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    // The socket is printed in hex. The 0 in brackets is the port that was asked for, not the one
    // the system picked.
    EXPECT_EQ(log.text(), format("Create TCP socket\nserver socket %x(0)\n", tcp) +
                              format("Create UDP socket\nserver socket %x(0)\n", udp));
    EXPECT_EQ(pVlServerCleint->srvSock[0], tcp);
    EXPECT_EQ(pVlServerCleint->isTcp[0], 1);
    EXPECT_EQ(pVlServerCleint->srvSock[1], udp);
    EXPECT_EQ(pVlServerCleint->isTcp[1], 0);
    EXPECT_EQ(pVlServerCleint->handler[1], &otherHandler);
    // Both are non-blocking, and neither leaks into child processes.
    for (int sock : {tcp, udp}) {
        EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(ServiceLoopTest, SocketFailureLineHasNoLineEnd)
{
    // With the descriptor limit at the lowest free descriptor, socket() fails.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    VlLogCapture log;
    int32_t sock = -2;
    {
        DescriptorLimit limit(static_cast<rlim_t>(lowest));
        ASSERT_TRUE(limit.applied());
        sock = vl_serverPortOpen(0, recordingHandler, 1);
    }

    EXPECT_EQ(sock, -1);
    EXPECT_EQ(log.text(), "Create TCP socket\nsocket() failed\nserver socket ffffffff(0)\n");
    EXPECT_EQ(pVlServerCleint->srvSock[0], -1);
}

TEST_F(ServiceLoopTest, NinthPortIsRefusedAndLeavesTheEightSlotsAlone)
{
    for (int i = 0; i < VL_MAX_PORTS; ++i) {
        openTcp();
    }
    ServerPortTable before = *pVlServerCleint;

    VlLogCapture log;
    EXPECT_EQ(vl_serverPortOpen(0, otherHandler, 1), -1);
    // No line about creating a socket comes first: the table is found full before a socket is
    // made.
    EXPECT_EQ(log.text(), "VL: no more free ports to handle....\n");
    for (int i = 0; i < VL_MAX_PORTS; ++i) {
        EXPECT_EQ(pVlServerCleint->srvSock[i], before.srvSock[i]);
        EXPECT_EQ(pVlServerCleint->isTcp[i], 1);
        EXPECT_EQ(pVlServerCleint->handler[i], &recordingHandler);
    }
}

TEST_F(ServiceLoopTest, TakenPortFailsToBindAndTheLoopOnlyTicks)
{
    int holder = listenLoopback(0, 4);
    ASSERT_GE(holder, 0);
    clients.push_back(holder);
    // The holder listens on 127.0.0.1; the slot wants every address.
    uint16_t port = localPort(holder);

    VlLogCapture log;
    EXPECT_EQ(vl_serverPortOpen(port, recordingHandler, 1), -1);
    EXPECT_EQ(log.text(), "Create TCP socket\n" + format("bind() failed -1 %d\n", EADDRINUSE) +
                              format("server socket ffffffff(%d)\n", port));
    EXPECT_EQ(pVlServerCleint->srvSock[0], -1);

    log.clear();
    clockStep = 1000;  // every run is due a tick
    vl_serverRun(0);
    vl_serverRun(0);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(log.text(), "Starting server:\nStarting server:\n");
}

TEST_F(ServiceLoopTest, TickGoesToServedSlotsInSlotOrder)
{
    openTcp();                // slot 0: TCP with a client
    openTcp();                // slot 1: TCP without a client
    int32_t udp = openUdp();  // slot 2: UDP, nothing received
    acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];
    tickAt(5000);

    // Exactly 50 ms after the stored tick, the first value that is due. Slot 1 is passed over
    // because a TCP slot without a client is not ticked, while an open UDP slot is ticked although
    // it has no client.
    clockNow = 5050;
    vl_serverRun(0);
    EXPECT_THAT(script.calls,
                ElementsAre(tableCall(0, PORT_TICK, served), tableCall(2, PORT_TICK, -1)));

    // A datagram on the UDP slot is announced and left unread.
    script.calls.clear();
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    clients.push_back(sender);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(LOOPBACK);
    to.sin_port = htons(localPort(udp));
    ASSERT_EQ(sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ASSERT_TRUE(waitReadable(udp));
    // The clock still reads 5050, which the last run stored as its tick time, so this run brings
    // the datagram notice alone.
    vl_serverRun(0);
    EXPECT_THAT(script.calls, ElementsAre(tableCall(2, PORT_NOTIFY, -1)));
    char byte = 0;
    EXPECT_EQ(recv(udp, &byte, 1, MSG_DONTWAIT), 1);
}

struct TickCase {
    const char* name;
    uint32_t lastTick;
    uint32_t now;
    bool ticks;
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class TickThresholdTest : public ServiceLoopTest, public testing::WithParamInterface<TickCase> {};

TEST_P(TickThresholdTest, TicksOnlyAfterMoreThan49Ms)
{
    const TickCase& c = GetParam();
    openUdp();
    tickAt(c.lastTick);
    clockNow = c.now;
    vl_serverRun(0);
    EXPECT_EQ(script.calls.size(), c.ticks ? 1u : 0u);
}

// The elapsed time has to come out as a 32-bit unsigned difference across the wrap. From
// 0xFFFFFFF0 to 0x21 it is 0x10 + 0x21 = 49 and not due; to 0x22 it is 50 and due. From 0xFFFFFFFF
// to 50 it is 51.
INSTANTIATE_TEST_SUITE_P(Clock, TickThresholdTest,
                         testing::Values(TickCase{"At49", 10'000, 10'049, false},
                                         TickCase{"At50", 10'000, 10'050, true},
                                         TickCase{"WrapAt49", 0xFFFF'FFF0u, 0x21u, false},
                                         TickCase{"WrapAt50", 0xFFFF'FFF0u, 0x22u, true},
                                         TickCase{"WrapFromLastMs", 0xFFFF'FFFFu, 50u, true}),
                         [](const testing::TestParamInfo<TickCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(ServiceLoopTest, RunUntilStoppedEndsAfterTheIterationOfTheStop)
{
    openUdp();
    openUdp();
    clockStep = 100;  // every iteration is due a tick
    script.stopAtTick = 3;
    vl_serverStop();  // lost: the run clears the flag when it starts

    VlLogCapture log;
    // The argument 1 keeps the loop iterating until a stop is asked for. Here that comes from a
    // tick call in the third iteration; without it this call would not return.
    vl_serverRun(1);
    EXPECT_EQ(log.text(), "Starting server:\n");
    // The iteration of the stop still ticks slot 1.
    EXPECT_THAT(script.calls,
                ElementsAre(tableCall(0, PORT_TICK, -1), tableCall(1, PORT_TICK, -1),
                            tableCall(0, PORT_TICK, -1), tableCall(1, PORT_TICK, -1),
                            tableCall(0, PORT_TICK, -1), tableCall(1, PORT_TICK, -1)));

    // One iteration only in single mode, stop or no stop.
    script.calls.clear();
    script.stopAtTick = 4;
    vl_serverRun(0);
    EXPECT_EQ(script.calls.size(), 2u);
    script.calls.clear();
    vl_serverRun(0);
    EXPECT_EQ(script.calls.size(), 2u);
}

TEST_F(ServiceLoopTest, PortCloseDropsTheClientWithNoticeAndNeedsTheRightCallback)
{
    openTcp();
    int client = acceptedClient(0);

    VlLogCapture log;
    // The port alone is not enough: with another callback nothing is closed, the client stays and
    // no notice goes out. The 0 is the port number given at the open.
    EXPECT_EQ(vl_serverPortClose(0, otherHandler), 0);
    EXPECT_EQ(log.text(), "VL: Can't find the socket to free...\n");
    EXPECT_EQ(vl_clientCount(0), 1);
    EXPECT_TRUE(script.calls.empty());

    log.clear();
    // A successful close returns 1 and prints nothing. The handler gets one (0, null) for the
    // client, and the slot ends with both sockets at -1 and no handler, which makes it free.
    EXPECT_EQ(vl_serverPortClose(0, recordingHandler), 1);
    EXPECT_EQ(log.text(), "");
    EXPECT_THAT(script.calls, ElementsAre(nullCall(0)));
    EXPECT_EQ(pVlServerCleint->srvSock[0], -1);
    EXPECT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_EQ(pVlServerCleint->handler[0], nullptr);
    EXPECT_TRUE(peerClosed(client));

    // The slot is free again: the next open takes it.
    EXPECT_EQ(openTcp(), pVlServerCleint->srvSock[0]);
}

TEST_F(ServiceLoopTest, ClientCountPerPort)
{
    VlLogCapture quiet;
    int holder = listenLoopback(0, 0);
    uint16_t port = localPort(holder);
    close(holder);
    int32_t srv = vl_serverPortOpen(port, recordingHandler, 1);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(vl_clientCount(port), 0);
    acceptedClient(0);
    EXPECT_EQ(vl_clientCount(port), 1);
    EXPECT_EQ(vl_clientCount(port + 1), 0);
    // Port 0 counts clients whatever the port: this one belongs to a slot opened under another
    // number.
    EXPECT_EQ(vl_clientCount(0), 1);
}

TEST_F(ServiceLoopTest, DeinitClosesPortsThenClients)
{
    int32_t tcp = openTcp();
    int32_t udp = openUdp();
    int client = acceptedClient(0);
    int32_t served = pVlServerCleint->cliSock[0];

    VlLogCapture log;
    vl_netDeinit();
    EXPECT_EQ(pVlServerCleint, nullptr);
    // The last number on a line is the slot: the TCP slot 0 and the UDP slot 1 come first, and the
    // client of slot 0 after them.
    EXPECT_EQ(log.text(), format("close server port %d 0\n", tcp) +
                              format("close server port %d 1\n", udp) +
                              format("close client socket %d 0\n", served));
    // Two open ports, two (-1, null) notices. The connected client gets no (0, null) as it would
    // from vl_serverPortClose.
    EXPECT_THAT(script.calls, ElementsAre(nullCall(-1), nullCall(-1)));
    EXPECT_TRUE(peerClosed(client));

    // Without a table nothing happens.
    log.clear();
    vl_netDeinit();
    EXPECT_EQ(log.text(), "");
}

// A callback may end the service (vl_netDeinit) in any of its calls: the
// loop, vl_serverPortClose and vl_netDeinit itself stop touching the freed
// table, and every socket is closed.
enum class EndIn { Readable, ReplaceQuestion, AcceptNotice, Tick, PortCloseNotice, DeinitNotice };

struct EndCase {
    const char* name;
    EndIn when;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CallbackEndsTheServiceTest : public ServiceLoopTest,
                                   public testing::WithParamInterface<EndCase> {};

TEST_P(CallbackEndsTheServiceTest, NothingTouchesTheFreedTableAndEverySocketCloses)
{
    const EndIn when = GetParam().when;
    int32_t srv = openTcp();
    std::vector<int> peers;
    // The accept case needs a free slot, or the replace question would come first. The other cases
    // start with a served client.
    if (when != EndIn::AcceptNotice) {
        peers.push_back(acceptedClient(0));
    }
    bool ended = false;
    // Both answers ask the loop to go on working on the slot, by dropping the client or by
    // replacing it. That is where it would use the freed table if it did not notice the end.
    script.readableAnswer = 0;
    script.replaceAnswer = 1;
    script.onCall = [&](int32_t slot, ServerPortTable* table, PortEvent event) {
        // (-1, null) is both the replace question and the deinit notice; which one it is follows
        // from what the case does below. The accept case ends the service at the first of its two
        // notices, while the slot still holds -1.
        const bool match =
            (when == EndIn::Readable && event == PORT_READABLE) ||
            (when == EndIn::ReplaceQuestion && slot == -1 && table == nullptr) ||
            (when == EndIn::AcceptNotice && table != nullptr && event == PORT_NOTIFY) ||
            (when == EndIn::Tick && event == PORT_TICK) ||
            (when == EndIn::PortCloseNotice && slot == 0 && table == nullptr) ||
            (when == EndIn::DeinitNotice && slot == -1 && table == nullptr);
        // vl_netDeinit calls the handler too, so ending the service from here comes back into this
        // lambda. Setting the flag before the call stops a second round.
        if (match && !ended) {
            ended = true;
            vl_netDeinit();
        }
    };

    VlLogCapture quiet;
    switch (when) {
    case EndIn::Readable:
        ASSERT_TRUE(sendAll(peers[0], "x"));
        ASSERT_TRUE(waitReadable(pVlServerCleint->cliSock[0]));
        vl_serverRun(0);
        break;
    case EndIn::ReplaceQuestion:
    case EndIn::AcceptNotice:
        peers.push_back(connectClient(srv));
        ASSERT_TRUE(waitReadable(srv));
        vl_serverRun(0);
        break;
    case EndIn::Tick:
        clockNow += 1000;
        vl_serverRun(0);
        break;
    case EndIn::PortCloseNotice:
        EXPECT_EQ(vl_serverPortClose(0, recordingHandler), 1);
        break;
    case EndIn::DeinitNotice:
        vl_netDeinit();
        break;
    }
    // Without this check the DeinitNotice case would pass even if its callback did nothing, since
    // the outer call ends the service anyway.
    EXPECT_TRUE(ended);
    EXPECT_EQ(pVlServerCleint, nullptr);
    // In the accept and replace cases the peers include a connection that no slot had stored when
    // the service ended; it must close as well.
    for (int peer : peers) {
        EXPECT_TRUE(peerClosed(peer));
    }
    // The module works on: a new table serves a new port.
    vl_netInit();
    EXPECT_GE(openTcp(), 0);
}

INSTANTIATE_TEST_SUITE_P(InEachCall, CallbackEndsTheServiceTest,
                         testing::Values(EndCase{"Readable", EndIn::Readable},
                                         EndCase{"ReplaceQuestion", EndIn::ReplaceQuestion},
                                         EndCase{"AcceptNotice", EndIn::AcceptNotice},
                                         EndCase{"Tick", EndIn::Tick},
                                         EndCase{"PortCloseNotice", EndIn::PortCloseNotice},
                                         EndCase{"DeinitNotice", EndIn::DeinitNotice}),
                         [](const testing::TestParamInfo<EndCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace

namespace {

// The test below runs without the fixture, so it brings a clock of its own, which moves only when
// loopNow is changed.
uint32_t loopNow = 0;
uint32_t loopClock() { return loopNow; }

struct Calls {
    std::vector<std::string> seen;
};

void onDeadline(void* context) { static_cast<Calls*>(context)->seen.push_back("deadline"); }

// Records "out 1" or "in 1", where 1 says that the descriptor number is not negative. An event
// with both bits is recorded as out but is still read.
void onWatch(int32_t fd, int16_t events, void* context)
{
    auto* calls = static_cast<Calls*>(context);
    calls->seen.push_back(((events & POLLOUT) != 0 ? "out " : "in ") + std::to_string(fd >= 0));
    char buffer[16];
    if ((events & POLLIN) != 0) {
        (void)read(fd, buffer, sizeof buffer);
    }
}

// Several owners hold a deadline of their own, each called with its
// context when due; setting one again moves it, clearing it takes it back.
// A watch carries its context and the events it waits for: a wait for room
// to write is its POLLOUT bit.
TEST(LoopRecord, DeadlinesPerOwnerAndWatchesWithContextAndEvents)
{
    vl_setClock(loopClock);
    loopNow = 1000;
    Calls first, second, third;
    // At 1000 these fall due at 1030, 1010 and 1005. The callback is the same for all three, so
    // the context decides which deadline is meant.
    ASSERT_EQ(vl_setDeadline(30, onDeadline, &first), 1);
    ASSERT_EQ(vl_setDeadline(10, onDeadline, &second), 1);
    ASSERT_EQ(vl_setDeadline(5, onDeadline, &third), 1);
    // Takes back only the one due at 1005; were it still set, the wait below would be 5 and not
    // 10.
    vl_clearDeadline(onDeadline, &third);
    ASSERT_EQ(vl_setDeadline(40, onDeadline, &first), 1);  // moved, not added
    VlWatchedDescriptor none[4];
    int32_t wait = -2;
    vl_loopDescriptors(none, 4, &wait);
    EXPECT_EQ(wait, 10);
    loopNow += 10;
    vl_serverIterate(0, 0);
    EXPECT_EQ(second.seen, std::vector<std::string>{"deadline"});
    EXPECT_TRUE(first.seen.empty());
    EXPECT_TRUE(third.seen.empty());
    // Reaches 1040, where the first deadline was moved. Had it been added instead, the one at 1030
    // would be called as well.
    loopNow += 30;
    vl_serverIterate(0, 0);
    EXPECT_EQ(first.seen, std::vector<std::string>{"deadline"});
    EXPECT_EQ(second.seen.size(), 1u) << "a deadline is called once";
    vl_loopDescriptors(none, 4, &wait);
    // -1 means that no deadline is left; it is also the timeout with which poll() waits without
    // limit.
    EXPECT_EQ(wait, -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Calls reader, writer;
    ASSERT_EQ(vl_watchDescriptor(fds[0], POLLIN, onWatch, &reader), 1);
    // No events yet: an empty pipe has room, so waiting for POLLOUT from the start would report it
    // in the next iteration.
    ASSERT_EQ(vl_watchDescriptor(fds[1], 0, onWatch, &writer), 1);
    vl_serverIterate(0, 0);
    EXPECT_TRUE(reader.seen.empty());
    EXPECT_TRUE(writer.seen.empty()) << "no wait for room was asked";
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    vl_setWatchEvents(fds[1], POLLOUT);
    vl_serverIterate(0, 0);
    EXPECT_EQ(reader.seen, std::vector<std::string>{"in 1"});
    EXPECT_EQ(writer.seen, std::vector<std::string>{"out 1"});
    // Taken out before the close, since the system may give the number to another file that the
    // loop would then watch.
    vl_unwatchDescriptor(fds[0]);
    vl_unwatchDescriptor(fds[1]);
    close(fds[0]);
    close(fds[1]);
    vl_setClock(nullptr);
}

}  // namespace
