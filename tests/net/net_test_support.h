// Shared pieces of the network layer tests: a recording port callback and a
// settable clock; the loopback socket helpers come from tests/support.
#pragma once

#include "net/vl_net.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nettest {

// Loopback sockets: listenLoopback, connectLoopback, waitReadable, ...
using namespace vltest;

// One call made to recordingHandler.
struct Call {
    int32_t slot;
    bool withTable;
    PortEvent event;
    int32_t cliSock;  // the slot's cliSock at the time of the call (table calls only), else -2

    bool operator==(const Call&) const = default;
};
std::string toString(const Call& call);
void PrintTo(const Call& call, std::ostream* os);

// What recordingHandler answers and does; reset for every test.
struct Script {
    std::vector<Call> calls;
    int32_t replaceAnswer = 1;    // answer to (-1, null, PORT_NOTIFY)
    int32_t readableAnswer = 1;   // answer to PORT_READABLE
    int32_t newcomerAnswer = 1;   // answer to PORT_NEWCOMER (which reads what waits)
    bool closeOwnClient = false;  // on PORT_READABLE close the client and store -1
    bool echo = false;            // on PORT_READABLE send the bytes read back
    int32_t stopAtTick = 0;       // call vl_serverStop at this many ticks of slot 0
    int32_t slot0Ticks = 0;
    std::vector<int32_t> newcomerSocks;  // table->eventSock of each PORT_NEWCOMER call
    // Called first in every call, after it is recorded.
    std::function<void(int32_t slot, ServerPortTable* table, PortEvent event)> onCall;
};
extern Script script;

int32_t recordingHandler(int32_t slot, ServerPortTable* table, PortEvent event);
int32_t otherHandler(int32_t slot, ServerPortTable* table, PortEvent event);

// The clock handed to vl_setClock: returns now, then adds step.
extern uint32_t clockNow;
extern uint32_t clockStep;
uint32_t testClock();

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A fresh table, the script reset and the test clock frozen; one run of the
// loop, so that no tick comes unless a test moves the clock.  The sockets a
// test lists in `clients` are closed at the end.
class ServiceLoopFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<int> clients;
};

// Sets the soft limit on open descriptors for the object's lifetime (raising
// the hard limit with it where that is allowed, as for root) and puts the
// previous limits back when it goes, also when an assertion ends the test.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool applied() const { return applied_; }

private:
    rlimit saved_{};
    bool applied_ = false;
};

}  // namespace nettest
