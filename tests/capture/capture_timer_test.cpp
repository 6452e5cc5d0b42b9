// The timer that capture_init starts drives the service loop: one
// vl_serverRun(0) iteration per firing.  A listening socket on an ephemeral
// loopback port is put into the port table by hand, so no fixed port is
// needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "capture/capture.h"
#include "capture/capture_loop.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/support/capture_fake.h"

namespace {

int notifyCalls = 0;
int tickCalls = 0;
volatile sig_atomic_t stopLoop = 0;

int32_t countingHandler(int32_t slot, ServerPortTable* table, PortEvent event)
{
    if (event == PORT_NOTIFY && table != nullptr && slot >= 0 && table->cliSock[slot] != -1) {
        ++notifyCalls;
    }
    // The first tick: the timer has fired, end the timer loop.
    if (event == PORT_TICK) {
        ++tickCalls;
        stopLoop = 1;
    }
    return 1;
}

// Ends the loop if the handler never gets its call.
void onAlarm(int) { stopLoop = 1; }

int listenOnLoopback(uint16_t* port)
{
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(sock, 8) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return sock;
}

// Between firings the loop serves its sockets as events come (a newcomer is
// accepted at once, without a tick); each firing runs one iteration that
// ticks.
TEST(CaptureTimer, EventsAreServedBetweenFiringsAndEachFiringTicks)
{
    VlLogCapture log;  // keeps the loop's lines out of the test output
    captureState = CaptureState{};
    vl_netInit();
    ASSERT_NE(pVlServerCleint, nullptr);
    uint16_t port = 0;
    const int listenSock = listenOnLoopback(&port);
    ASSERT_GE(listenSock, 0);
    pVlServerCleint->srvSock[0] = listenSock;
    pVlServerCleint->port[0] = port;
    pVlServerCleint->isTcp[0] = 1;
    pVlServerCleint->handler[0] = countingHandler;

    FakeScreen fake;
    fake.fill(16, 16, 64);
    CaptureLoopTimer loop;
    capture_loopTimerInit(&loop);
    ASSERT_EQ(capture_init(&loop.timer, nullptr, capture_fakeSpec(&fake)), 0);
    EXPECT_EQ(loop.periodMs, CAPTURE_TIMER_PERIOD_MS);
    EXPECT_EQ(loop.callback, &capture_onTimer);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The connection is waiting: it is accepted before the first firing,
    // whose tick then stops the loop.
    notifyCalls = 0;
    tickCalls = 0;
    stopLoop = 0;
    signal(SIGALRM, onAlarm);
    alarm(5);
    EXPECT_EQ(capture_loopRun(&loop, &stopLoop), 1);
    alarm(0);
    EXPECT_EQ(notifyCalls, 1);
    EXPECT_EQ(tickCalls, 1);
    EXPECT_NE(pVlServerCleint->cliSock[0], -1);

    // After the release the timer fires no more.
    capture_release();
    EXPECT_EQ(loop.callback, nullptr);
    stopLoop = 0;
    EXPECT_EQ(capture_loopRun(&loop, &stopLoop), 0);

    vl_netDeinit();
    close(client);
    captureState = CaptureState{};
}

}  // namespace
