// The receiver's two services as plain loopback listeners, for the panel
// tests that run over the real network layer inside a private namespace.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// Listens on 127.0.0.1:port; -1 when the port is taken.
inline int listenOn(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection within a second and reads until the peer closes;
// "no connection" when none came.
inline std::string readRequest(int listenFd)
{
    pollfd p = {listenFd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        return "no connection";
    const int fd = accept(listenFd, nullptr, nullptr);
    std::string text;
    char buffer[256];
    for (;;) {
        pollfd q = {fd, POLLIN, 0};
        if (poll(&q, 1, 1000) != 1)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}
