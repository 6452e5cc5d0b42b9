#include "tests/net/net_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

Script script;
uint32_t clockNow = 0;
uint32_t clockStep = 0;

uint32_t testClock() {
    uint32_t now = clockNow;
    clockNow += clockStep;
    return now;
}

std::string toString(const Call& call) {
    static const char* const names[] = {"READABLE", "NOTIFY", "TICK"};
    return format("(%d, %s, %s, cli=%d)", call.slot, call.withTable ? "table" : "null",
                  names[call.event], call.cliSock);
}

void PrintTo(const Call& call, std::ostream* os) { *os << toString(call); }

int32_t recordingHandler(int32_t slot, ServerPortTable* table, PortEvent event) {
    int32_t cli = (table != nullptr && slot >= 0) ? table->cliSock[slot] : -2;
    script.calls.push_back(Call{slot, table != nullptr, event, cli});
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
    case PORT_TICK:
        if (slot == 0 && ++script.slot0Ticks == script.stopAtTick) {
            vl_serverStop();
        }
        return 0;
    }
    return 0;
}

int32_t otherHandler(int32_t, ServerPortTable*, PortEvent) { return 0; }

std::string format(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

int connectLoopback(uint16_t port) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int loopbackTcpSocket(int listenBacklog, int receiveBuffer) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listenBacklog > 0 && listen(sock, listenBacklog) != 0)) {
        close(sock);
        return -1;
    }
    return sock;
}

uint16_t localPort(int sock) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

bool waitReadable(int sock, int timeoutMs) {
    pollfd entry{sock, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1;
}

bool peerClosed(int sock) {
    char byte;
    for (;;) {
        if (!waitReadable(sock)) {
            return false;
        }
        ssize_t n = recv(sock, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
    }
}

bool sendAll(int sock, const std::string& text) {
    return send(sock, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string readExactly(int sock, size_t length) {
    std::string out;
    char buffer[65536];
    while (out.size() < length && waitReadable(sock)) {
        size_t want = std::min(sizeof buffer, length - out.size());
        ssize_t n = recv(sock, buffer, want, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    return out;
}

}  // namespace nettest
