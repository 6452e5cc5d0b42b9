// TEMPORARY: vl_sendData until the network layer is merged.  Removed then.
#include <poll.h>
#include <sys/socket.h>

#include "net/vl_net.h"

int32_t vl_sendData(int32_t sock, const void* buffer, int32_t length, int32_t flags) {
    const char* bytes = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        pollfd entry{sock, POLLOUT, 0};
        // Each wait for buffer space lasts at most 1500 ms; a timeout or poll error returns the
        // count so far, possibly less than length.
        if (poll(&entry, 1, 1500) != 1) {
            return sent;
        }
        // MSG_NOSIGNAL makes a closed peer return -1 here instead of raising SIGPIPE.
        ssize_t n = send(sock, bytes + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            return -1;
        }
        sent += static_cast<int32_t>(n);
    }
    return sent;
}
