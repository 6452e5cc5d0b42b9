/*
 * Wraps IPv4 TCP calls so that a test gets a descriptor, which it must close, or -1 with nothing
 * left open. Addresses and ports are passed in host byte order, and loopbackAddress turns them
 * into network order; the text form of connectFrom converts back with ntohl to fit this. The
 * reading functions wait in waitReadable first, so a silent peer costs a time limit and not a
 * hang.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vltest {

namespace {

sockaddr_in loopbackAddress(uint32_t address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

}  // namespace

int listenLoopback(uint16_t port, int backlog, int receiveBuffer)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    int one = 1;
    // Lets a test bind a port again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBuffer > 0) {
        // Set before listen, because accepted sockets inherit the size and TCP settles its window
        // scale during the handshake.
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in address = loopbackAddress(LOOPBACK, port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && listen(sock, backlog) != 0)) {
        close(sock);
        return -1;
    }
    return sock;
}

// Needed after a bind to port 0, where the kernel picks the number.
uint16_t localPort(int sock)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int connectLoopback(uint16_t port)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = loopbackAddress(LOOPBACK, port);
    if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    return sock;
}

int connectFrom(uint32_t localAddress, uint16_t port, int socketFlags)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
    if (sock < 0) {
        return -1;
    }
    const sockaddr_in local = loopbackAddress(localAddress, 0);
    const sockaddr_in server = loopbackAddress(LOOPBACK, port);
    // With SOCK_NONBLOCK, connect returns at once with EINPROGRESS while the handshake goes on, so
    // that is no failure here.
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
        close(sock);
        return -1;
    }
    return sock;
}

int connectFrom(const char* localAddress, uint16_t port, int socketFlags)
{
    in_addr address{};
    if (inet_pton(AF_INET, localAddress, &address) != 1) {
        return -1;
    }
    return connectFrom(ntohl(address.s_addr), port, socketFlags);
}

bool waitReadable(int sock, int timeoutMs)
{
    pollfd entry{sock, POLLIN, 0};
    // poll reports hang-ups and errors unasked, so true does not promise data: the recv that
    // follows may give 0 or an error.
    return poll(&entry, 1, timeoutMs) == 1;
}

bool peerClosed(int sock)
{
    char byte;
    for (;;) {
        // The limit starts again after each skipped byte, so a peer that keeps sending can hold
        // this loop longer than 2 s.
        if (!waitReadable(sock)) {
            return false;
        }
        const ssize_t n = recv(sock, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
    }
}

bool sendAll(int sock, const std::string& text)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an error; SIGPIPE would end the whole test
    // program.
    return send(sock, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string readExactly(int sock, size_t length)
{
    std::string out;
    char buffer[65536];
    while (out.size() < length && waitReadable(sock)) {
        // Bytes past length stay in the socket for the next call: of 70000 bytes the first recv
        // asks for 65536 and, if it gets them all, the second for 4464.
        const size_t want = std::min(sizeof buffer, length - out.size());
        const ssize_t n = recv(sock, buffer, want, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    return out;
}

std::string readRequest(int listenSock, int timeoutMs)
{
    if (!waitReadable(listenSock, timeoutMs)) {
        return "no connection";
    }
    const int sock = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        return "no connection";
    }
    std::string text;
    char buffer[256];
    while (waitReadable(sock, timeoutMs)) {
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(sock);
    return text;
}

}  // namespace vltest
