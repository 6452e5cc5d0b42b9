// vlm-web-bridge: the web port as a test peer, built from the project's own
// HTTP and WebSocket layers, until the engine serves browsers itself.  It
// listens on 127.0.0.1:PORT, serves the page and the viewer's files, and
// joins each /websockify WebSocket that brings the right key to a TCP
// connection to the RFB server on 127.0.0.1:RFB-PORT, bytes both ways.
//
//   vlm-web-bridge PORT RFB-PORT KEY PAGE-DIR VIEWER-DIR
//
// One line per event on standard output (no key in any of them); runs until
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "net/vl_web_session.h"

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

uint32_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

struct Client {
    int sock = -1;
    VlWebConn* web = nullptr;
    int upstream = -1;
    std::vector<uint8_t> out;  // to the browser
    std::vector<uint8_t> up;   // to the RFB server
    bool done = false;         // close once out is written
};

int connectUpstream(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Writes what it can of *buf without blocking; false on a broken socket.
bool flush(int sock, std::vector<uint8_t>* buf)
{
    while (!buf->empty()) {
        const ssize_t n = send(sock, buf->data(), buf->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        buf->erase(buf->begin(), buf->begin() + n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT RFB-PORT KEY PAGE-DIR VIEWER-DIR\n", argv[0]);
        return 2;
    }
    const uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    const uint16_t rfbPort = static_cast<uint16_t>(atoi(argv[2]));
    const std::string key = argv[3];
    VlWebPort webPort;
    vl_webPortInit(&webPort, VlHttpRoots{argv[4], argv[5]}, key);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 16) != 0) {
        vl_log("web bridge: cannot listen on 127.0.0.1:%u (errno %d)\n", port, errno);
        return 1;
    }
    vl_log("web bridge: listening on 127.0.0.1:%u\n", port);
    std::vector<std::unique_ptr<Client>> clients;
    uint8_t buf[65536];

    while (stopping == 0) {
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (auto& c : clients) {
            fds.push_back(
                {c->sock,
                 static_cast<short>((c->done ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
            if (c->upstream >= 0)
                fds.push_back(
                    {c->upstream, static_cast<short>(POLLIN | (c->up.empty() ? 0 : POLLOUT)), 0});
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        const uint32_t now = nowMs();
        if ((fds[0].revents & POLLIN) != 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s >= 0) {
                auto c = std::make_unique<Client>();
                c->sock = s;
                c->web = vl_webConnStart(&webPort, ntohl(peer.sin_addr.s_addr), now);
                clients.push_back(std::move(c));
            }
        }
        for (auto& c : clients) {
            bool broken = false;
            // From the browser.
            for (;;) {
                if (c->done)
                    break;
                const ssize_t n = recv(c->sock, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    broken = true;
                    break;
                }
                if (n < 0)
                    break;
                const VlWebEvent e =
                    vl_webConnReceive(c->web, buf, static_cast<size_t>(n), now, &c->up, &c->out);
                if (e == VL_WEB_VIEWER) {
                    c->upstream = connectUpstream(rfbPort);
                    if (c->upstream < 0) {
                        vl_log("web bridge: cannot connect to the RFB server\n");
                        vl_webConnClose(c->web, 1011, "the sender is not running", now, &c->out);
                    }
                }
                if (e == VL_WEB_CLOSE)
                    c->done = true;
            }
            // From the RFB server.
            if (c->upstream >= 0) {
                for (;;) {
                    const ssize_t n = recv(c->upstream, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        vl_webConnSend(c->web, buf, static_cast<size_t>(n), &c->out);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        vl_log("web bridge: the RFB server closed the connection\n");
                        vl_webConnClose(c->web, 1001, "the sender stopped", now, &c->out);
                        close(c->upstream);
                        c->upstream = -1;
                    }
                    break;
                }
                if (c->upstream >= 0 && !flush(c->upstream, &c->up))
                    broken = true;
            }
            // Times, and the writes to the browser.
            if (vl_webConnCheckTime(c->web, now, &c->out) == VL_WEB_CLOSE)
                c->done = true;
            if (!flush(c->sock, &c->out))
                broken = true;
            if (broken || (c->done && c->out.empty())) {
                if (c->upstream >= 0)
                    close(c->upstream);
                close(c->sock);
                vl_webConnEnd(c->web);
                c->sock = -1;
            }
        }
        std::erase_if(clients, [](const std::unique_ptr<Client>& c) { return c->sock < 0; });
    }
    for (auto& c : clients) {
        if (c->upstream >= 0)
            close(c->upstream);
        close(c->sock);
        vl_webConnEnd(c->web);
    }
    close(listener);
    vl_log("web bridge: stopped\n");
    return 0;
}
