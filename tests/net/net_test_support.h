// Shared pieces of the network layer tests: a recording port callback, a
// settable clock and small helpers for plain loopback sockets.
#pragma once

#include "net/vl_net.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nettest {

constexpr uint32_t LOOPBACK = 0x7f000001;  // 127.0.0.1, host byte order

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
    int32_t replaceAnswer = 1;      // answer to (-1, null, PORT_NOTIFY)
    int32_t readableAnswer = 1;     // answer to PORT_READABLE
    bool closeOwnClient = false;    // on PORT_READABLE close the client and store -1
    bool echo = false;              // on PORT_READABLE send the bytes read back
    int32_t stopAtTick = 0;         // call vl_serverStop at this many ticks of slot 0
    int32_t slot0Ticks = 0;
};
extern Script script;

int32_t recordingHandler(int32_t slot, ServerPortTable* table, PortEvent event);
int32_t otherHandler(int32_t slot, ServerPortTable* table, PortEvent event);

// The clock handed to vl_setClock: returns now, then adds step.
extern uint32_t clockNow;
extern uint32_t clockStep;
uint32_t testClock();

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Blocking client connected to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
// A blocking TCP socket on 127.0.0.1 with an ephemeral port, listening
// unless listenBacklog is 0; receiveBuffer > 0 sets SO_RCVBUF first.
int loopbackTcpSocket(int listenBacklog, int receiveBuffer = 0);
uint16_t localPort(int sock);
// Waits up to timeoutMs for POLLIN (or hang-up) on the socket.
bool waitReadable(int sock, int timeoutMs = 2000);
// True when the peer has closed the connection (end of stream or reset).
bool peerClosed(int sock);
bool sendAll(int sock, const std::string& text);
// Reads exactly length bytes (blocking up to 2 s per read); the bytes read.
std::string readExactly(int sock, size_t length);

}  // namespace nettest
