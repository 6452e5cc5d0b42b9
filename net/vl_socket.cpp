// Socket helpers used outside the service loop: the bounded send, the
// non-blocking outbound connect, name resolution and the choice of the local
// address that faces the receiver.
#include "net/vl_net.h"

#include "common/vl_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// 1 s and 500 us.
constexpr int64_t WRITABLE_WAIT_NS = 1'000'500'000;

// The receiver's text and the chosen address travel in buffers of at least
// this many bytes.
constexpr size_t ADDRESS_BUFFER = 70;
// Characters compared at most between the two address texts.
constexpr int COMPARE_LIMIT = 80;

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits for writability for at most WRITABLE_WAIT_NS in total, carrying on
// after a signal with the time that is left.  Returns the poll() result and
// the events it reported.
int pollWritable(int sock, short* revents)
{
    pollfd entry{};
    entry.fd = sock;
    entry.events = POLLOUT;
    const int64_t deadline = monotonicNs() + WRITABLE_WAIT_NS;
    for (;;) {
        int64_t left = deadline - monotonicNs();
        if (left < 0) {
            left = 0;
        }
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        entry.revents = 0;
        int rc = ppoll(&entry, 1, &timeout, nullptr);
        if (rc < 0 && errno == EINTR && left > 0) {
            continue;
        }
        *revents = rc > 0 ? entry.revents : 0;
        return rc;
    }
}

bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Whether the local text matches the receiver's in its first three dotted
// fields, the third dot included.
bool sameNetworkText(const char* local, const char* receiver)
{
    int dots = 0;
    for (int i = 0; i < COMPARE_LIMIT; ++i) {
        char c = local[i];
        if (c == '\0' || c != receiver[i]) {
            return false;
        }
        if (c == '.' && ++dots == 3) {
            return true;
        }
    }
    return false;
}

void appendDotted(std::vector<std::string>& list, const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
        list.emplace_back(text);
    }
}

// IPv4 addresses of the interfaces that are up, in the system's order.
bool interfaceAddresses(std::vector<std::string>& list)
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        return false;
    }
    for (ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        appendDotted(list, reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    }
    freeifaddrs(all);
    return true;
}

// IPv4 addresses found by resolving this host's own name.
void hostNameAddresses(std::vector<std::string>& list)
{
    char hostName[80];
    if (gethostname(hostName, sizeof hostName) != 0) {
        return;
    }
    hostName[sizeof hostName - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &result) != 0) {
        return;
    }
    for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            appendDotted(list, reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
        }
    }
    freeaddrinfo(result);
}

}  // namespace

int32_t vl_waitWritable(int32_t sock)
{
    if (sock < 0) {
        // poll() would ignore the entry and wait out the whole second.
        vl_log("error in send socket %d\n", sock);
        return -1;
    }
    short revents = 0;
    int rc = pollWritable(sock, &revents);
    if (rc == 0) {
        vl_log("not ready in send socket %d\n", sock);
        return 0;
    }
    // A failed connect reports both POLLOUT and POLLERR: it is an error, not
    // a socket that may start sending.
    if ((revents & (POLLERR | POLLNVAL)) == 0 && (revents & POLLOUT) != 0) {
        return 1;
    }
    if ((revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
        vl_log("error in send socket %d\n", sock);
        return -1;
    }
    vl_log("not ready in send socket %d\n", sock);
    return 0;
}

int32_t vl_sendData(int32_t sock, const void* buffer, int32_t length, int32_t flags)
{
    if (vl_waitWritable(sock) != 1) {
        return 0;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        ssize_t rc =
            send(sock, bytes + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!isWouldBlock(errno)) {
                return -1;
            }
            // Full socket buffer: wait again rather than leave half a
            // message on the wire.
            int writable = vl_waitWritable(sock);
            if (writable == 1) {
                continue;
            }
            return writable < 0 ? -1 : sent;
        }
        if (rc == 0) {
            break;
        }
        sent += static_cast<int32_t>(rc);
    }
    return sent;
}

int32_t vl_tcpSocketCreate(uint32_t address, uint16_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        return -1;
    }
    int on = 1;
    if (ioctl(sock, FIONBIO, &on) != 0) {
        close(sock);
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    // Linux takes 0.0.0.0 for this host.  Address 0 is what a failed
    // resolution hands on, and it must not reach a local service: it fails
    // like a connect to an address that is not available.
    int error = EADDRNOTAVAIL;
    if (address != INADDR_ANY) {
        if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
            return sock;
        }
        error = errno;
        // EINPROGRESS: the connection is under way.
        if (error == EINPROGRESS) {
            return sock;
        }
    }
    vl_log("vl_tcpSocketCreate socket=%d connect error=%d\n", sock, error);
    close(sock);
    return -1;
}

uint32_t vl_dnsResolve(const char* name)
{
    if (name == nullptr) {
        name = "";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    const addrinfo* first = nullptr;
    if (rc == 0) {
        for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
                first = entry;
                break;
            }
        }
    }
    if (first == nullptr) {
        vl_log("vl_dnsResolve error %d for %s %p\n", rc, name,
               static_cast<void*>(rc == 0 ? result : nullptr));
        if (rc == 0) {
            freeaddrinfo(result);
        }
        return 0;
    }
    uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(result);
    return address;
}

int32_t vl_udpSocketCreate()
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return sock < 0 ? -1 : sock;
}

void vl_pickLocalAddress(char* buffer, const char* const* addresses, int32_t count)
{
    // Private copy of the receiver's text, then the buffer starts empty.  A
    // text that does not fit the copy matches nothing.
    char receiver[ADDRESS_BUFFER];
    size_t receiverLength = strnlen(buffer, ADDRESS_BUFFER);
    if (receiverLength >= ADDRESS_BUFFER) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(receiver, buffer, receiverLength + 1);
    buffer[0] = '\0';
    for (int32_t i = 0; i < count; ++i) {
        const char* local = addresses[i];
        if (local != nullptr && sameNetworkText(local, receiver)) {
            std::snprintf(buffer, ADDRESS_BUFFER, "%s", local);
            return;
        }
    }
}

void vl_localAddressFor(char* buffer)
{
    if (winsockStarted == 0) {
        winsockStarted = 0x0202;
    }
    std::vector<std::string> list;
    if (!interfaceAddresses(list) || list.empty()) {
        list.clear();
        hostNameAddresses(list);
    }
    std::vector<const char*> texts;
    texts.reserve(list.size());
    for (const std::string& text : list) {
        texts.push_back(text.c_str());
    }
    vl_pickLocalAddress(buffer, texts.data(), static_cast<int32_t>(texts.size()));
}
