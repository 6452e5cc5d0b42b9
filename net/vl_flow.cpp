// Flow control below a viewer's socket: how much written data may wait
// unsent in the kernel.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/vl_log.h"
#include "net/vl_net.h"

int32_t vl_setSendLowWater(int32_t sock, int32_t bytes)
{
    const int value = bytes;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) {
        vl_log("vl_setSendLowWater socket=%d bytes=%d error=%d\n", sock, bytes, errno);
        return 0;
    }
    return 1;
}
