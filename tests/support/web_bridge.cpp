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
#include "net/vl_http.h"
#include "net/vl_web_access.h"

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
    uint32_t address = 0;
    VlHttpConn* http = nullptr;
    int upstream = -1;
    bool keyChecked = false;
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
    VlHttpConfig config;
    config.roots = VlHttpRoots{argv[4], argv[5]};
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
    VlKeyThrottle throttle;
    vl_keyThrottleInit(&throttle);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<uint8_t> payload;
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
                c->address = ntohl(peer.sin_addr.s_addr);
                c->http = vl_httpStart(&config, now);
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
                payload.clear();
                if (vl_httpState(c->http) == VL_HTTP_READING)
                    vl_httpReceive(c->http, buf, static_cast<size_t>(n), now, &payload, &c->out);
                else if (vl_httpState(c->http) == VL_HTTP_UPGRADED)
                    vl_wsReceive(vl_httpWebSocket(c->http), buf, static_cast<size_t>(n), now,
                                 &payload, &c->out);
                VlWebSocket* ws = vl_httpWebSocket(c->http);
                if (ws != nullptr && vl_wsState(ws) == VL_WS_OPEN && !c->keyChecked) {
                    c->keyChecked = true;
                    char from[INET_ADDRSTRLEN];
                    const uint32_t be = htonl(c->address);
                    inet_ntop(AF_INET, &be, from, sizeof from);
                    const int32_t wait = vl_keyThrottleWait(&throttle, c->address, now);
                    if (wait > 0) {
                        vl_log("web bridge: %s must wait %d ms before another key\n", from, wait);
                        vl_wsClose(ws, 1008, "too many wrong keys, try later", now, &c->out);
                    } else if (!vl_webKeyEqual(vl_webKeyFromTarget(vl_wsTarget(ws)), key)) {
                        vl_keyThrottleWrong(&throttle, c->address, now);
                        vl_log("web bridge: wrong key from %s\n", from);
                        vl_wsClose(ws, 1008, "wrong key", now, &c->out);
                    } else {
                        vl_keyThrottleGood(&throttle, c->address);
                        c->upstream = connectUpstream(rfbPort);
                        vl_log("web bridge: viewer %s joined the RFB server%s\n", from,
                               c->upstream < 0 ? ": cannot connect" : "");
                        if (c->upstream < 0)
                            vl_wsClose(ws, 1011, "the sender is not running", now, &c->out);
                    }
                }
                if (c->upstream >= 0 && ws != nullptr && vl_wsState(ws) == VL_WS_OPEN)
                    c->up.insert(c->up.end(), payload.begin(), payload.end());
            }
            // From the RFB server.
            if (c->upstream >= 0) {
                VlWebSocket* ws = vl_httpWebSocket(c->http);
                for (;;) {
                    const ssize_t n = recv(c->upstream, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        vl_wsSend(ws, buf, static_cast<size_t>(n), &c->out);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        vl_log("web bridge: the RFB server closed the connection\n");
                        vl_wsClose(ws, 1001, "the sender stopped", now, &c->out);
                        close(c->upstream);
                        c->upstream = -1;
                    }
                    break;
                }
                if (c->upstream >= 0 && !flush(c->upstream, &c->up))
                    broken = true;
            }
            // Times, the end of the exchange, and the writes to the browser.
            VlWebSocket* ws = vl_httpWebSocket(c->http);
            if (vl_httpCheckTime(c->http, now, &c->out) == VL_HTTP_ANSWERED)
                c->done = true;
            if (ws != nullptr) {
                const VlWsState st = vl_wsCheckTime(ws, now, &c->out);
                if (st == VL_WS_CLOSED || st == VL_WS_FAILED) {
                    if (!c->done)
                        vl_log("web bridge: WebSocket ended: %s\n", vl_wsWhy(ws));
                    c->done = true;
                }
            }
            if (!flush(c->sock, &c->out))
                broken = true;
            if (broken || (c->done && c->out.empty())) {
                if (c->upstream >= 0)
                    close(c->upstream);
                close(c->sock);
                vl_httpEnd(c->http);
                c->sock = -1;
            }
        }
        std::erase_if(clients, [](const std::unique_ptr<Client>& c) { return c->sock < 0; });
    }
    for (auto& c : clients) {
        if (c->upstream >= 0)
            close(c->upstream);
        close(c->sock);
        vl_httpEnd(c->http);
    }
    close(listener);
    vl_log("web bridge: stopped\n");
    return 0;
}
