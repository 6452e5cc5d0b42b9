// Plain loopback sockets for tests: listeners, clients from a chosen
// 127.0.0.x address, and blocking reads and writes with time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vltest {

constexpr uint32_t LOOPBACK = 0x7f000001;  // 127.0.0.1, host byte order

// A TCP socket bound to 127.0.0.1:port (0 = an ephemeral port) with
// SO_REUSEADDR, listening with the backlog unless it is 0 (then bound only,
// so connections to it are refused).  receiveBuffer > 0 sets SO_RCVBUF
// first.  Blocking; -1 when the port is taken.
int listenLoopback(uint16_t port, int backlog = 4, int receiveBuffer = 0);
// The port a socket is bound to; 0 on failure.
uint16_t localPort(int sock);
// A blocking client connected to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
// A client bound to localAddress (127.0.0.x, host byte order or dotted
// text) connected to 127.0.0.1:port.  socketFlags go to socket() (for
// example SOCK_NONBLOCK: the connection may then still be under way).
// -1 on failure.
int connectFrom(uint32_t localAddress, uint16_t port, int socketFlags = 0);
int connectFrom(const char* localAddress, uint16_t port, int socketFlags = 0);

// Waits up to timeoutMs for POLLIN (or hang-up) on the socket.
bool waitReadable(int sock, int timeoutMs = 2000);
// True when the peer has closed the connection (end of stream or reset)
// within 2 s; bytes that arrive first are skipped.
bool peerClosed(int sock);
// One send of the whole text; false when it did not all go.
bool sendAll(int sock, const std::string& text);
// Reads exactly length bytes (waiting up to 2 s for each piece); returns the
// bytes read, fewer when the peer closed or went quiet.
std::string readExactly(int sock, size_t length);
// Accepts one client on a listening socket within timeoutMs and reads until
// it closes or sends nothing for timeoutMs; "no connection" when none came.
std::string readRequest(int listenSock, int timeoutMs = 1000);

}  // namespace vltest
