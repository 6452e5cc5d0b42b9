#include "tests/vnc/server/server_test_support.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool test_tcpPair(int* serverSide, int* clientSide)
{
    int listener = vltest::listenLoopback(0, 1);
    if (listener < 0) {
        return false;
    }
    // The kernel completes the connection in the listener's backlog, so connect returns before
    // accept runs and one thread can make both ends.
    int client = vltest::connectLoopback(vltest::localPort(listener));
    if (client < 0) {
        close(listener);
        return false;
    }
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    if (server < 0) {
        close(client);
        return false;
    }
    // Adds the flag to those already set instead of replacing them.
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    int noDelay = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    *serverSide = server;
    *clientSide = client;
    return true;
}

void test_send(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a closed peer yields an error here instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

std::string test_recvExactly(int fd, size_t length)
{
    std::string data(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, data.data() + got, length - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

bool test_peerClosed(int fd)
{
    char byte;
    for (;;) {
        // Bytes still queued are read and dropped until the end of the stream shows. A reset
        // counts as closed, a time-out does not.
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
    }
}

bool test_nothingWaiting(int fd)
{
    char byte;
    // MSG_PEEK leaves a waiting byte for the next read. A closed peer gives 0 and so does not
    // count as nothing waiting.
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

int test_connectSmallWindow(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool test_recvAvailable(int fd, std::string* data, size_t length)
{
    char buffer[65536];
    while (data->size() < length) {
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - data->size()), 0);
        if (n <= 0)
            break;
        data->append(buffer, static_cast<size_t>(n));
    }
    return data->size() >= length;
}

bool test_drainShowsClose(int fd)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

bool test_waitReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 2000) == 1;
}

std::string be16(uint32_t value)
{
    // Keeps the low 16 bits: 0x1234 becomes the bytes 0x12 and 0x34.
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string be32(uint32_t value) { return be16(value >> 16) + be16(value & 0xffff); }

std::string bytes(std::initializer_list<int> values)
{
    std::string data;
    for (int value : values) {
        data.push_back(static_cast<char>(value));
    }
    return data;
}

std::string msgSetPixelFormat(int bpp, int depth, int bigEndian, int trueColour, int redMax,
                              int greenMax, int blueMax, int redShift, int greenShift,
                              int blueShift)
{
    return bytes({0, 0, 0, 0, bpp, depth, bigEndian, trueColour}) + be16(redMax) + be16(greenMax) +
           be16(blueMax) + bytes({redShift, greenShift, blueShift, 0, 0, 0});
}

std::string msgSetEncodings(const std::vector<int32_t>& encodings)
{
    // The count field has 16 bits, so a list may hold at most 65535 encodings.
    std::string data = bytes({2, 0}) + be16(static_cast<uint32_t>(encodings.size()));
    for (int32_t encoding : encodings) {
        data += be32(static_cast<uint32_t>(encoding));
    }
    return data;
}

std::string msgUpdateRequest(int incremental, int x, int y, int width, int height)
{
    return bytes({3, incremental}) + be16(x) + be16(y) + be16(width) + be16(height);
}

std::string msgKeyEvent(int down, uint32_t keySym) { return bytes({4, down, 0, 0}) + be32(keySym); }

std::string msgPointerEvent(int buttons, int x, int y)
{
    return bytes({5, buttons}) + be16(x) + be16(y);
}

std::string msgCutText(const std::string& text)
{
    return bytes({6, 0, 0, 0}) + be32(static_cast<uint32_t>(text.size())) + text;
}
