#include "tests/net/net_test_support.h"

#include "common/vl_log.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

Script script;
uint32_t clockNow = 0;
uint32_t clockStep = 0;

uint32_t testClock()
{
    uint32_t now = clockNow;
    // With clockNow 1000 and clockStep 10, successive calls return 1000, 1010, 1020.
    clockNow += clockStep;
    return now;
}

void ServiceLoopFixture::SetUp()
{
    script = Script{};
    clockNow = 1'000'000;
    clockStep = 0;
    vl_setClock(testClock);
    vl_netInit();
    ASSERT_NE(pVlServerCleint, nullptr);
    VlLogCapture quiet;
    vl_serverRun(0);
}

void ServiceLoopFixture::TearDown()
{
    script.onCall = nullptr;  // it may refer to the test's locals
    VlLogCapture quiet;
    vl_netDeinit();
    vl_setClock(nullptr);
    for (int sock : clients) {
        close(sock);
    }
}

std::string toString(const Call& call)
{
    static const char* const names[] = {"READABLE", "NOTIFY", "TICK", "NEWCOMER"};
    return format("(%d, %s, %s, cli=%d)", call.slot, call.withTable ? "table" : "null",
                  names[call.event], call.cliSock);
}

// GoogleTest finds this by argument-dependent lookup, so a failed comparison of calls prints
// readable text.
void PrintTo(const Call& call, std::ostream* os) { *os << toString(call); }

int32_t recordingHandler(int32_t slot, ServerPortTable* table, PortEvent event)
{
    int32_t cli = (table != nullptr && slot >= 0) ? table->cliSock[slot] : -2;
    script.calls.push_back(Call{slot, table != nullptr, event, cli});
    if (script.onCall) {
        script.onCall(slot, table, event);
        if (pVlServerCleint == nullptr) {
            // The table passed in is gone: answer without touching it.
            if (event == PORT_READABLE) {
                return script.readableAnswer;
            }
            return event == PORT_NOTIFY && slot == -1 && table == nullptr ? script.replaceAnswer
                                                                          : 0;
        }
    }
    switch (event) {
    case PORT_READABLE: {
        char buffer[4096];
        ssize_t n = recv(table->cliSock[slot], buffer, sizeof buffer, 0);
        if (script.echo && n > 0) {
            vl_sendData(table->cliSock[slot], buffer, static_cast<int32_t>(n), 0);
        }
        if (script.closeOwnClient) {
            close(table->cliSock[slot]);
            table->cliSock[slot] = -1;
        }
        return script.readableAnswer;
    }
    case PORT_NOTIFY:
        return slot == -1 && table == nullptr ? script.replaceAnswer : 0;
    case PORT_NEWCOMER: {
        char buffer[4096];
        script.newcomerSocks.push_back(table->eventSock);
        recv(table->eventSock, buffer, sizeof buffer, 0);
        return script.newcomerAnswer;
    }
    case PORT_TICK:
        if (slot == 0 && ++script.slot0Ticks == script.stopAtTick) {
            vl_serverStop();
        }
        return 0;
    }
    return 0;
}

int32_t otherHandler(int32_t, ServerPortTable*, PortEvent) { return 0; }

std::string format(const char* fmt, ...)
{
    // Longer results are cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

DescriptorLimit::DescriptorLimit(rlim_t soft)
{
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
        return;
    }
    rlimit wanted = saved_;
    wanted.rlim_cur = soft;
    // A soft limit above the hard one is refused. Without the privilege to raise the hard limit,
    // setrlimit fails and applied_ stays false, so the destructor restores nothing.
    if (wanted.rlim_max < soft) {
        wanted.rlim_max = soft;
    }
    applied_ = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

DescriptorLimit::~DescriptorLimit()
{
    if (applied_) {
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
}

}  // namespace nettest
