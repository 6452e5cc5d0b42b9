#include "receiver/vl_receiver.h"

#include "common/vl_log.h"
#include "net/vl_net.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
bool isAddressText(const char* text)
{
    size_t length = std::strlen(text);
    if (length < 7 || length > 15)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.')
            return false;
    }
    return true;
}

}  // namespace

int32_t vl_receiverFormatSetup(char* buffer, int32_t size, const char* senderAddress)
{
    if (buffer == nullptr || size <= 0)
        return -1;
    buffer[0] = '\0';
    if (senderAddress == nullptr || !isAddressText(senderAddress))
        return -1;
    int length = std::snprintf(buffer, static_cast<size_t>(size), setupFormat, senderAddress);
    if (length < 0 || length >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return length;
}

namespace {

// Connects to receiverAddress on port and sends length bytes with one
// vl_sendData call, then closes.  Returns what vl_receiverSend returns, and
// in *pResult how it went.
int32_t sendAndTell(const char* receiverAddress, uint16_t port, const char* bytes, int32_t length,
                    int32_t* pResult)
{
    // A failed resolution yields address 0, which vl_tcpSocketCreate refuses
    // (it would otherwise reach this host's own services).
    uint32_t address = vl_dnsResolve(receiverAddress);
    int32_t sock = vl_tcpSocketCreate(address, port);
    if (sock < 0) {
        // A connect that fails at once: refused (the receiver's host said so
        // straight away), else no route to it.
        *pResult = address != 0 && errno == ECONNREFUSED ? VL_RECEIVER_REFUSED
                                                         : VL_RECEIVER_UNREACHABLE;
        return -1;
    }
    int32_t sent = vl_sendData(sock, bytes, length, 0);
    int error = sent < 0 ? errno : 0;
    if (sent == length) {
        *pResult = VL_RECEIVER_TAKEN;
    } else {
        // The connection's own error, when the connect failed late; else no
        // answer within the wait.
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
            error = pending;
        }
        *pResult = error == ECONNREFUSED ? VL_RECEIVER_REFUSED : VL_RECEIVER_UNREACHABLE;
    }
    close(sock);
    return sent;
}

}  // namespace

int32_t vl_receiverSend(const char* receiverAddress, uint16_t port, const char* bytes,
                        int32_t length)
{
    int32_t result = VL_RECEIVER_TAKEN;
    return sendAndTell(receiverAddress, port, bytes, length, &result);
}

int32_t vl_receiverRequestStream(const char* receiverAddress, const char* senderAddress)
{
    char request[VL_RECEIVER_SETUP_BUFFER];
    int32_t length = vl_receiverFormatSetup(request, sizeof request, senderAddress);
    if (length < 0) {
        vl_log("vl_receiverOpenStream bad sender address\n");
        return VL_RECEIVER_NOT_SENT;
    }
    int32_t result = VL_RECEIVER_TAKEN;
    sendAndTell(receiverAddress, VL_RECEIVER_SETUP_PORT, request, length, &result);
    if (result != VL_RECEIVER_TAKEN) {
        vl_log("receiver %s did not take the set-up request: %s\n", receiverAddress,
               vl_receiverResultText(result));
    }
    return result;
}

int32_t vl_receiverOpenStream(const char* receiverAddress, const char* senderAddress)
{
    vl_receiverRequestStream(receiverAddress, senderAddress);
    return 0;
}

const char* vl_receiverResultText(int32_t result)
{
    switch (result) {
    case VL_RECEIVER_TAKEN:
        return "taken";
    case VL_RECEIVER_REFUSED:
        return "refused on port 8082, nothing listens there: is the receiver's app running?";
    case VL_RECEIVER_UNREACHABLE:
        return "not reachable on port 8082 (no route, or no answer within a second): is the "
               "receiver on, and on this network?";
    default:
        return "not sent: this computer's address is not a dotted IPv4 address";
    }
}

void vl_receiverHome(const char* receiverAddress)
{
    vl_receiverSend(receiverAddress, VL_RECEIVER_CONTROL_PORT, vl_receiverHomeRequest,
                    VL_RECEIVER_HOME_LENGTH);
}
