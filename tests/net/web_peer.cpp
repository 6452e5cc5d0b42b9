#include "tests/net/web_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback.h"

namespace webtest {

Peer::Peer()
{
    const int listener = vltest::listenLoopback(0, 1);
    if (listener < 0)
        return;
    client = vltest::connectLoopback(vltest::localPort(listener));
    server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    close(listener);
}

Peer::~Peer()
{
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

long Peer::pump(const std::function<void(const uint8_t*, size_t)>& feed, std::vector<uint8_t>* out,
                int waitMs)
{
    long total = 0;
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n == 0) {
                total = total > 0 ? total : -1;
                break;
            }
            if (n < 0)
                break;
            total += n;
            feed(buf, static_cast<size_t>(n));
        }
    }
    size_t sent = 0;
    while (sent < out->size()) {
        const ssize_t n = ::send(server, out->data() + sent, out->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            pollfd w{server, POLLOUT, 0};
            if (n < 0 && errno != EAGAIN)
                break;
            poll(&w, 1, 1000);
            continue;
        }
        sent += static_cast<size_t>(n);
    }
    out->clear();
    return total;
}

void Peer::send(const std::string& bytes) const { vltest::sendAll(client, bytes); }

std::string Peer::receive(int waitMs) const
{
    std::string got;
    char buf[65536];
    pollfd p{client, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin, bool masked,
                        int lengthForm, uint32_t key)
{
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint8_t maskBit = masked ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (lengthForm == 0 && n < 126) {
        f += static_cast<char>(maskBit | n);
    } else if (lengthForm == 2 || (lengthForm == 0 && n <= 0xFFFF)) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>(n >> (i * 8));
    }
    const uint8_t m[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                          static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    if (masked)
        f.append(reinterpret_cast<const char*>(m), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(masked ? payload[i] ^ static_cast<char>(m[i & 3]) : payload[i]);
    return f;
}

bool parseServerFrames(const std::string& bytes, std::vector<ServerFrame>* frames)
{
    frames->clear();
    size_t pos = 0;
    const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2)
            return false;
        ServerFrame f{};
        f.fin = (at(pos) & 0x80) != 0;
        f.opcode = at(pos) & 0x0F;
        if ((at(pos + 1) & 0x80) != 0)
            return false;
        uint64_t n = at(pos + 1) & 0x7F;
        size_t h = 2;
        if (n == 126) {
            if (bytes.size() - pos < 4)
                return false;
            n = static_cast<uint64_t>(at(pos + 2)) << 8 | at(pos + 3);
            h = 4;
        } else if (n == 127) {
            if (bytes.size() - pos < 10)
                return false;
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = n << 8 | at(pos + 2 + i);
            h = 10;
        }
        if (bytes.size() - pos - h < n)
            return false;
        f.headerBytes = h;
        f.payload = bytes.substr(pos + h, n);
        frames->push_back(f);
        pos += h + n;
    }
    return true;
}

}  // namespace webtest
