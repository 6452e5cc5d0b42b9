// One browser connection on the web port: HTTP, then the WebSocket with its
// key check, then RFB bytes both ways.
#include "net/vl_web_session.h"

#include <arpa/inet.h>

#include "common/vl_log.h"

namespace {

// The close codes the page is sent when its key is refused.
constexpr uint16_t CLOSE_POLICY = 1008;

}  // namespace

struct VlWebConn {
    VlWebPort* port;
    uint32_t peer;
    char peerText[INET_ADDRSTRLEN];
    VlHttpConn* http;
    bool keyChecked;
    bool viewer;
    bool closing;
};

void vl_webPortInit(VlWebPort* port, const VlHttpRoots& roots, const std::string& key)
{
    port->http = VlHttpConfig{};
    port->http.roots = roots;
    port->key = key;
    vl_keyThrottleInit(&port->throttle);
}

VlWebConn* vl_webConnStart(VlWebPort* port, uint32_t peerAddress, uint32_t nowMs)
{
    VlWebConn* c = new VlWebConn{};
    c->port = port;
    c->peer = peerAddress;
    const uint32_t be = htonl(peerAddress);
    inet_ntop(AF_INET, &be, c->peerText, sizeof c->peerText);
    c->http = vl_httpStart(&port->http, nowMs);
    return c;
}

void vl_webConnEnd(VlWebConn* c)
{
    vl_httpEnd(c->http);
    delete c;
}

namespace {

// The event of the connection's state, logging how a WebSocket ended.
VlWebEvent web_state(VlWebConn* c)
{
    if (vl_httpState(c->http) == VL_HTTP_ANSWERED)
        return VL_WEB_CLOSE;
    VlWebSocket* ws = vl_httpWebSocket(c->http);
    if (ws == nullptr)
        return VL_WEB_WAIT;
    const VlWsState st = vl_wsState(ws);
    if (st != VL_WS_CLOSED && st != VL_WS_FAILED)
        return VL_WEB_WAIT;
    if (!c->closing && st == VL_WS_FAILED)
        vl_log("web: %s: %s\n", c->peerText, vl_wsWhy(ws));
    c->closing = true;
    return VL_WEB_CLOSE;
}

}  // namespace

VlWebEvent vl_webConnReceive(VlWebConn* c, const uint8_t* data, size_t length, uint32_t nowMs,
                             std::vector<uint8_t>* rfb, std::vector<uint8_t>* out)
{
    // Payload that comes before the key is accepted never reaches *rfb.
    std::vector<uint8_t> payload;
    VlWebSocket* ws = vl_httpWebSocket(c->http);
    if (ws == nullptr)
        vl_httpReceive(c->http, data, length, nowMs, &payload, out);
    else
        vl_wsReceive(ws, data, length, nowMs, &payload, out);
    ws = vl_httpWebSocket(c->http);
    VlWebEvent event = VL_WEB_WAIT;
    if (ws != nullptr && !c->keyChecked && vl_wsState(ws) == VL_WS_OPEN) {
        c->keyChecked = true;
        VlWebPort* p = c->port;
        const int32_t wait = vl_keyThrottleWait(&p->throttle, c->peer, nowMs);
        if (wait > 0) {
            vl_log("web: %s: too many wrong keys, refused for %d ms more\n", c->peerText, wait);
            vl_wsClose(ws, CLOSE_POLICY, "too many wrong keys: wait and try again", nowMs, out);
            c->closing = true;
        } else if (!vl_webKeyEqual(vl_webKeyFromTarget(vl_wsTarget(ws)), p->key)) {
            vl_keyThrottleWrong(&p->throttle, c->peer, nowMs);
            vl_log("web: %s: wrong key\n", c->peerText);
            vl_wsClose(ws, CLOSE_POLICY, "wrong key", nowMs, out);
            c->closing = true;
        } else {
            vl_keyThrottleGood(&p->throttle, c->peer);
            vl_log("web: %s: viewer joined\n", c->peerText);
            c->viewer = true;
            event = VL_WEB_VIEWER;
        }
    }
    if (c->viewer && ws != nullptr && vl_wsState(ws) == VL_WS_OPEN)
        rfb->insert(rfb->end(), payload.begin(), payload.end());
    const VlWebEvent st = web_state(c);
    return st == VL_WEB_CLOSE ? st : event;
}

int32_t vl_webConnSend(VlWebConn* c, const uint8_t* data, size_t length, std::vector<uint8_t>* out)
{
    VlWebSocket* ws = vl_httpWebSocket(c->http);
    return c->viewer && ws != nullptr ? vl_wsSend(ws, data, length, out) : 0;
}

void vl_webConnClose(VlWebConn* c, uint16_t code, const char* reason, uint32_t nowMs,
                     std::vector<uint8_t>* out)
{
    VlWebSocket* ws = vl_httpWebSocket(c->http);
    if (ws != nullptr)
        vl_wsClose(ws, code, reason, nowMs, out);
    c->closing = true;
}

VlWebEvent vl_webConnCheckTime(VlWebConn* c, uint32_t nowMs, std::vector<uint8_t>* out)
{
    vl_httpCheckTime(c->http, nowMs, out);
    VlWebSocket* ws = vl_httpWebSocket(c->http);
    if (ws != nullptr)
        vl_wsCheckTime(ws, nowMs, out);
    if (ws == nullptr && c->closing)
        return VL_WEB_CLOSE;
    return web_state(c);
}

bool vl_webConnIsViewer(const VlWebConn* c) { return c->viewer; }
