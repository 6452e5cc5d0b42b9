// Stand-in for the two network-layer symbols the engine uses, for builds in
// which the network layer is not part of the tree yet.  Same contract as the
// real ones: one writability wait of about 1 s, then sends until all is
// written; 0 when the socket did not become writable, -1 on error.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/vl_net.h"

ServerPortTable* pVlServerCleint = nullptr;

int32_t vl_sendData(int32_t sock, const void* buffer, int32_t length, int32_t flags)
{
    pollfd p{sock, POLLOUT, 0};
    if (poll(&p, 1, 1000) <= 0)
        return 0;
    const char* data = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        ssize_t n = send(sock, data + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd q{sock, POLLOUT, 0};
                poll(&q, 1, 1000);
                continue;
            }
            return -1;
        }
        sent += static_cast<int32_t>(n);
    }
    return sent;
}
