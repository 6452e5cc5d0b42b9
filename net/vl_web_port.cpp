// The web port: a port-table slot whose browser connections are served
// through the loop's watches, each viewer joined to the RFB port through a
// socketpair.
#include "net/vl_web_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/vl_log.h"
#include "net/vl_net.h"
#include "net/vl_web_access.h"
#include "net/vl_web_session.h"

#ifndef VLM_SOURCE_WEB_DIR
#define VLM_SOURCE_WEB_DIR ""
#endif

namespace {

// Connections at once, page loads included; more are closed at the accept.
// Room for the most viewers an engine serves (16) and a few page loads; each
// takes two watches once it carries a viewer.
constexpr int32_t MAX_CONNECTIONS = 20;
// The queue towards the browser: the pair is not read while it holds this
// much (the engine's own queue then holds the rest, bounded there).
constexpr size_t BROWSER_QUEUE_LIMIT = 1 << 20;
// The queue towards the engine: the browser is not read while it holds this.
constexpr size_t PAIR_QUEUE_LIMIT = 256 << 10;
constexpr size_t READ_CHUNK = 64 << 10;
// How often the time limits of the connections are checked.
constexpr int32_t CHECK_MS = 250;
// At shutdown, how long the viewers have to answer the close frame.
constexpr int32_t CLOSE_GRACE_MS = 500;

struct Browser {
    int32_t sock = -1;  // the browser's TCP connection
    int32_t pair = -1;  // our end of the socketpair, once a viewer
    VlWebConn* conn = nullptr;
    std::vector<uint8_t> out;     // to the browser
    std::vector<uint8_t> toPair;  // to the engine
    bool done = false;            // write out, then close
    bool broken = false;          // close at once
    char peerText[INET_ADDRSTRLEN] = "";
};

struct WebState {
    int32_t enabled = 0;
    uint16_t configuredPort = VL_WEB_PORT;
    uint16_t listeningPort = 0;
    uint16_t rfbPort = 0;
    bool open = false;
    VlWebPort port;
    Browser* browsers[MAX_CONNECTIONS] = {};
};
WebState web;
const std::string noKey;

int32_t handlePort(int32_t slot, ServerPortTable* table, PortEvent event);
void onSocket(int32_t fd, int16_t events, void* context);
void onPair(int32_t fd, int16_t events, void* context);

int32_t viewerCount()
{
    int32_t n = 0;
    for (const Browser* b : web.browsers)
        n += b != nullptr && b->pair >= 0 ? 1 : 0;
    return n;
}

bool anyBrowser()
{
    for (const Browser* b : web.browsers)
        if (b != nullptr)
            return true;
    return false;
}

// Writes what the socket takes now; false when it is broken.
bool flush(int32_t sock, std::vector<uint8_t>* queue)
{
    while (!queue->empty()) {
        const ssize_t n = send(sock, queue->data(), queue->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        queue->erase(queue->begin(), queue->begin() + n);
    }
    return true;
}

// What the two watches wait for, from the queues: a socket is read only
// while the queue it feeds has room, and watched for room to write while
// its own queue holds bytes.  A descriptor with nothing to wait for is not
// watched at all, so that an end of stream on it cannot spin the loop.
// Returns false when the loop had no watch left for one of them.
// Has the loop watch fd for events (none: not at all); false when no watch
// was left for it.
bool watchFor(int32_t fd, int16_t events, VlWatchHandler handler, Browser* b)
{
    if (events == 0)
        vl_unwatchDescriptor(fd);
    else if (vl_watchEvents(fd) == 0)
        return vl_watchDescriptor(fd, events, handler, b) != 0;
    else
        vl_setWatchEvents(fd, events);
    return true;
}

bool rearm(Browser* b)
{
    const int16_t sockEvents =
        static_cast<int16_t>((!b->done && b->toPair.size() < PAIR_QUEUE_LIMIT ? POLLIN : 0) |
                             (b->out.empty() ? 0 : POLLOUT));
    if (!watchFor(b->sock, sockEvents, onSocket, b))
        return false;
    if (b->pair < 0)
        return true;
    const int16_t pairEvents = static_cast<int16_t>(
        (b->out.size() < BROWSER_QUEUE_LIMIT ? POLLIN : 0) | (b->toPair.empty() ? 0 : POLLOUT));
    return watchFor(b->pair, pairEvents, onPair, b);
}

void closePair(Browser* b)
{
    if (b->pair < 0)
        return;
    vl_unwatchDescriptor(b->pair);
    close(b->pair);
    b->pair = -1;
    b->toPair.clear();
}

void endBrowser(Browser* b)
{
    closePair(b);
    vl_unwatchDescriptor(b->sock);
    close(b->sock);
    vl_webConnEnd(b->conn);
    for (Browser*& slot : web.browsers)
        if (slot == b)
            slot = nullptr;
    delete b;
}

// Writes, then ends the connection when it is done or broken; else sets
// its watches.  Returns false when the record is gone.
bool settle(Browser* b)
{
    if (!b->broken && !flush(b->sock, &b->out))
        b->broken = true;
    if (b->pair >= 0 && !b->broken && !flush(b->pair, &b->toPair)) {
        // The engine's end is gone: the page is told, as when it ends.
        closePair(b);
        vl_webConnClose(b->conn, 1000, "the sender ended this viewer", vl_nowMs(), &b->out);
        if (!flush(b->sock, &b->out))
            b->broken = true;
    }
    if (b->broken || (b->done && b->out.empty())) {
        endBrowser(b);
        return false;
    }
    if (!rearm(b)) {
        vl_log("web: %s: no watch left in the loop, connection closed\n", b->peerText);
        endBrowser(b);
        return false;
    }
    return true;
}

void onCheck(void* /*context*/);

void armCheck()
{
    if (anyBrowser())
        vl_setDeadline(CHECK_MS, onCheck, &web);
    else
        vl_clearDeadline(onCheck, &web);
}

void onCheck(void* /*context*/)
{
    const uint32_t now = vl_nowMs();
    for (Browser* b : web.browsers) {
        if (b == nullptr)
            continue;
        if (vl_webConnCheckTime(b->conn, now, &b->out) == VL_WEB_CLOSE)
            b->done = true;
        settle(b);
    }
    armCheck();
}

// The key was right: a newcomer of the engine, which decides whether there
// is room for it (and tells the page in the handshake when there is not).
void join(Browser* b, uint32_t now)
{
    int32_t ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        vl_log("web: %s: no socketpair for the viewer (errno %d)\n", b->peerText, errno);
        vl_webConnClose(b->conn, 1011, "the sender cannot take a viewer now", now, &b->out);
        return;
    }
    b->pair = ends[1];
    if (vl_adoptClient(web.rfbPort, ends[0]) == 0) {
        vl_log("web: %s: the RFB port did not take the viewer\n", b->peerText);
        closePair(b);
        vl_webConnClose(b->conn, 1011, "the sender is not serving", now, &b->out);
    }
}

void onSocket(int32_t /*fd*/, int16_t /*events*/, void* context)
{
    Browser* b = static_cast<Browser*>(context);
    uint8_t buf[READ_CHUNK];
    const uint32_t now = vl_nowMs();
    while (!b->done && b->toPair.size() < PAIR_QUEUE_LIMIT) {
        const ssize_t n = recv(b->sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (n <= 0) {
            b->broken = true;
            break;
        }
        const VlWebEvent e =
            vl_webConnReceive(b->conn, buf, static_cast<size_t>(n), now, &b->toPair, &b->out);
        if (e == VL_WEB_VIEWER)
            join(b, now);
        if (e == VL_WEB_CLOSE)
            b->done = true;
        if (b->pair < 0)
            b->toPair.clear();  // no viewer (or no longer): nothing to pass on
    }
    settle(b);
}

void onPair(int32_t /*fd*/, int16_t /*events*/, void* context)
{
    Browser* b = static_cast<Browser*>(context);
    uint8_t buf[READ_CHUNK];
    while (b->pair >= 0 && b->out.size() < BROWSER_QUEUE_LIMIT) {
        const ssize_t n = recv(b->pair, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (n <= 0) {
            // The engine ended this viewer (refused it, or it was replaced);
            // what it sent before, a refusal's reason among it, is queued
            // ahead of the close.
            closePair(b);
            vl_webConnClose(b->conn, 1000, "the sender ended this viewer", vl_nowMs(), &b->out);
            break;
        }
        vl_webConnSend(b->conn, buf, static_cast<size_t>(n), &b->out);
    }
    settle(b);
}

// The slot's callback: each accepted connection leaves the slot at once,
// so the slot is always free for the next accept.
int32_t handlePort(int32_t slot, ServerPortTable* table, PortEvent event)
{
    if (table == nullptr || slot < 0 || event != PORT_NOTIFY || table->cliSock[slot] < 0)
        return 0;
    const int32_t sock = table->cliSock[slot];
    table->cliSock[slot] = -1;
    Browser** room = nullptr;
    for (Browser*& entry : web.browsers)
        if (entry == nullptr && room == nullptr)
            room = &entry;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length);
    if (room == nullptr) {
        vl_log("web: too many connections, one closed\n");
        close(sock);
        return 0;
    }
    Browser* b = new Browser{};
    b->sock = sock;
    inet_ntop(AF_INET, &peer.sin_addr, b->peerText, sizeof b->peerText);
    b->conn = vl_webConnStart(&web.port, ntohl(peer.sin_addr.s_addr), vl_nowMs());
    *room = b;
    if (settle(b))
        armCheck();
    return 0;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool hasFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void vl_webSetEnabled(int32_t enabled) { web.enabled = enabled != 0 ? 1 : 0; }

int32_t vl_webEnabled() { return web.enabled; }

void vl_webSetPort(uint16_t port) { web.configuredPort = port; }

VlHttpRoots vl_webFindRoots()
{
    VlHttpRoots roots;
    roots.viewerDir = "/usr/share/novnc";
    char exe[PATH_MAX] = "";
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const std::string installed = directoryOf(directoryOf(exe)) + "/share/vlmirror/web";
        if (hasFile(installed + "/index.html"))
            roots.pageDir = installed;
    }
    if (roots.pageDir.empty() && hasFile(std::string(VLM_SOURCE_WEB_DIR) + "/index.html"))
        roots.pageDir = VLM_SOURCE_WEB_DIR;
    return roots;
}

int32_t vl_webPortOpen(uint16_t rfbPort)
{
    if (web.open)
        vl_webPortClose();
    const std::string key = vl_webKeyNew();
    if (key.empty()) {
        vl_log("web: no random bytes for the access key: the web port stays closed\n");
        return 0;
    }
    const VlHttpRoots roots = vl_webFindRoots();
    const int32_t sock = vl_serverPortOpen(web.configuredPort, handlePort, 1);
    if (sock < 0) {
        vl_log("web: cannot open port %u\n", static_cast<unsigned>(web.configuredPort));
        return 0;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length);
    web.listeningPort = ntohs(bound.sin_port);
    web.rfbPort = rfbPort;
    vl_webPortInit(&web.port, roots, key);
    web.open = true;
    vl_log("web: listening on port %u (page %s, viewer %s)\n",
           static_cast<unsigned>(web.listeningPort),
           roots.pageDir.empty() ? "missing" : roots.pageDir.c_str(), roots.viewerDir.c_str());
    if (roots.pageDir.empty())
        vl_log("web: the page (index.html) is missing: browsers get no page\n");
    if (!hasFile(roots.viewerDir + "/core/rfb.js"))
        vl_log("web: the page's viewer (%s) is missing: install the novnc package\n",
               roots.viewerDir.c_str());
    return 1;
}

void vl_webPortClose()
{
    if (!web.open)
        return;
    const uint32_t start = vl_nowMs();
    // Each viewer is told why its picture ends, and has a short while to
    // answer the close; page loads and other connections just end.
    for (Browser* b : web.browsers) {
        if (b == nullptr)
            continue;
        closePair(b);
        if (vl_webConnIsViewer(b->conn) && !b->done && !b->broken)
            vl_webConnClose(b->conn, 1001, "the sender stopped", start, &b->out);
        else
            b->broken = true;
    }
    for (;;) {
        std::vector<pollfd> fds;
        for (Browser* b : web.browsers) {
            if (b == nullptr)
                continue;
            if (b->broken || (b->done && b->out.empty()) || !flush(b->sock, &b->out)) {
                endBrowser(b);
                continue;
            }
            fds.push_back(
                pollfd{b->sock, static_cast<int16_t>(POLLIN | (b->out.empty() ? 0 : POLLOUT)), 0});
        }
        const int32_t left = CLOSE_GRACE_MS - static_cast<int32_t>(vl_nowMs() - start);
        if (fds.empty() || left <= 0)
            break;
        if (poll(fds.data(), fds.size(), left) <= 0)
            continue;
        for (Browser* b : web.browsers) {
            if (b == nullptr)
                continue;
            uint8_t buf[4096];
            for (;;) {
                const ssize_t n = recv(b->sock, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    break;
                if (n <= 0) {
                    b->broken = true;
                    break;
                }
                std::vector<uint8_t> ignored;
                if (vl_webConnReceive(b->conn, buf, static_cast<size_t>(n), vl_nowMs(), &ignored,
                                      &b->out) == VL_WEB_CLOSE)
                    b->done = true;
            }
        }
    }
    for (Browser* b : web.browsers)
        if (b != nullptr)
            endBrowser(b);
    vl_clearDeadline(onCheck, &web);
    vl_serverPortClose(web.configuredPort == 0 ? web.listeningPort : web.configuredPort,
                       handlePort);
    vl_webPortInit(&web.port, VlHttpRoots{}, "");
    web.open = false;
    web.listeningPort = 0;
}

int32_t vl_webPortListening() { return web.open ? 1 : 0; }

uint16_t vl_webPortNumber() { return web.open ? web.listeningPort : 0; }

const std::string& vl_webKey() { return web.open ? web.port.key : noKey; }

std::string vl_webAddress(const char* host)
{
    if (!web.open)
        return "";
    return "http://" + std::string(host != nullptr && host[0] != '\0' ? host : "127.0.0.1") + ":" +
           std::to_string(web.listeningPort) + "/#k=" + web.port.key;
}

std::string vl_webHostAddress()
{
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = "";
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

int32_t vl_webViewerCount() { return viewerCount(); }
