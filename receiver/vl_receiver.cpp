#include "receiver/vl_receiver.h"

#include "common/vl_log.h"
#include "net/vl_net.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

const char vl_receiverHomeRequest[] =
    "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
static_assert(sizeof vl_receiverHomeRequest - 1 == VL_RECEIVER_HOME_LENGTH);

namespace {

const char setupFormat[] =
    "GET /setup?fileurl=vnc://%s:5901&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0\r\n"
    "Accept: */*\r\nConnection: close\r\n\r\n";

// The address goes into the request unencoded, so only digits and dots are
// let through: anything else could add header lines or a second request.
bool isAddressText(const char* text) {
    size_t length = std::strlen(text);
    if (length < 7 || length > 15) return false;
    for (size_t i = 0; i < length; ++i) {
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.') return false;
    }
    return true;
}

}  // namespace

int32_t vl_receiverFormatSetup(char* buffer, int32_t size, const char* senderAddress) {
    if (buffer == nullptr || size <= 0) return -1;
    buffer[0] = '\0';
    if (senderAddress == nullptr || !isAddressText(senderAddress)) return -1;
    int length = std::snprintf(buffer, static_cast<size_t>(size), setupFormat, senderAddress);
    if (length < 0 || length >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return length;
}

int32_t vl_receiverSend(const char* receiverAddress, uint16_t port, const char* bytes,
                        int32_t length) {
    // A failed resolution yields address 0, which vl_tcpSocketCreate refuses
    // (it would otherwise reach this host's own services).
    uint32_t address = vl_dnsResolve(receiverAddress);
    int32_t sock = vl_tcpSocketCreate(address, port);
    if (sock < 0) return -1;
    int32_t sent = vl_sendData(sock, bytes, length, 0);
    close(sock);
    return sent;
}

int32_t vl_receiverOpenStream(const char* receiverAddress, const char* senderAddress) {
    char request[VL_RECEIVER_SETUP_BUFFER];
    int32_t length = vl_receiverFormatSetup(request, sizeof request, senderAddress);
    if (length < 0) {
        vl_log("vl_receiverOpenStream bad sender address\n");
        return 0;
    }
    vl_receiverSend(receiverAddress, VL_RECEIVER_SETUP_PORT, request, length);
    return 0;
}

void vl_receiverHome(const char* receiverAddress) {
    vl_receiverSend(receiverAddress, VL_RECEIVER_CONTROL_PORT, vl_receiverHomeRequest,
                    VL_RECEIVER_HOME_LENGTH);
}
