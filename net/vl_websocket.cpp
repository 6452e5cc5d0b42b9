// The WebSocket layer: SHA-1 and base64 for the handshake (written here, as
// the handshake needs only these two and they are short), the opening
// handshake, and the incremental frame reader.
#include "net/vl_websocket.h"

#include <algorithm>
#include <cstring>

#include "net/vl_http.h"

namespace {

constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr uint8_t OP_CONTINUATION = 0x0;
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

constexpr uint16_t CLOSE_PROTOCOL = 1002;
constexpr uint16_t CLOSE_UNSUPPORTED = 1003;
constexpr uint16_t CLOSE_POLICY = 1008;
constexpr uint16_t CLOSE_TOO_BIG = 1009;

// Control frames carry at most this much payload.
constexpr size_t CONTROL_MAX = 125;

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void vl_sha1(const uint8_t* data, size_t length, uint8_t digest[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // The message, a 1 bit, zeros to 56 mod 64, and the bit length.
    std::vector<uint8_t> m(data, data + length);
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 7; i >= 0; --i)
        m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<uint32_t>(m[block + i * 4]) << 24 |
                   static_cast<uint32_t>(m[block + i * 4 + 1]) << 16 |
                   static_cast<uint32_t>(m[block + i * 4 + 2]) << 8 | m[block + i * 4 + 3];
        for (int i = 16; i < 80; ++i)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[i * 4 + j] = static_cast<uint8_t>(h[i] >> (24 - j * 8));
}

namespace {
constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string vl_base64(const uint8_t* data, size_t length)
{
    std::string s;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t n = static_cast<uint32_t>(data[i]) << 16 |
                           (i + 1 < length ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                           (i + 2 < length ? data[i + 2] : 0);
        s += B64[n >> 18 & 63];
        s += B64[n >> 12 & 63];
        s += i + 1 < length ? B64[n >> 6 & 63] : '=';
        s += i + 2 < length ? B64[n & 63] : '=';
    }
    return s;
}

bool vl_base64Decode(const std::string& text, std::vector<uint8_t>* bytes)
{
    bytes->clear();
    if (text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const char* p = c != '\0' ? strchr(B64, c) : nullptr;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            if (p == nullptr || pad > 0)
                return false;
            n = n << 6 | static_cast<uint32_t>(p - B64);
        }
        bytes->push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2)
            bytes->push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1)
            bytes->push_back(static_cast<uint8_t>(n));
    }
    return true;
}

std::string vl_wsAcceptValue(const std::string& key)
{
    const std::string text = key + WS_GUID;
    uint8_t digest[20];
    vl_sha1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    return vl_base64(digest, sizeof digest);
}

VlWsLimits vl_wsDefaultLimits() { return VlWsLimits{8192, 1 << 20, 1 << 20, 10000, 10000, 5000}; }

struct VlWebSocket {
    VlWsLimits limits;
    VlWsState state;
    uint32_t startMs;
    std::string head;    // the opening request so far
    std::string target;  // its request target
    const char* why;
    uint16_t peerCode;

    // The frame being read.
    uint8_t header[14];
    size_t headerHave;
    size_t headerNeed;  // 2 until the length bytes are known
    bool inFrame;       // a frame's first byte has come and its last not yet
    uint32_t frameStartMs;
    uint8_t opcode;
    bool fin;
    uint8_t mask[4];
    uint64_t remaining;            // payload bytes still to come
    uint64_t offset;               // payload bytes of this frame already read
    std::vector<uint8_t> control;  // a control frame's payload

    // The message being read (data frames).
    bool inMessage;
    int64_t messageBytes;

    uint32_t closeSentMs;
};

namespace {

void ws_appendFrame(uint8_t opcode, const uint8_t* data, size_t length, std::vector<uint8_t>* out)
{
    out->push_back(static_cast<uint8_t>(0x80 | opcode));
    if (length < 126) {
        out->push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out->push_back(126);
        out->push_back(static_cast<uint8_t>(length >> 8));
        out->push_back(static_cast<uint8_t>(length));
    } else {
        out->push_back(127);
        for (int i = 7; i >= 0; --i)
            out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (i * 8)));
    }
    out->insert(out->end(), data, data + length);
}

void ws_appendClose(uint16_t code, const char* reason, std::vector<uint8_t>* out)
{
    uint8_t body[CONTROL_MAX];
    body[0] = static_cast<uint8_t>(code >> 8);
    body[1] = static_cast<uint8_t>(code);
    size_t n = reason != nullptr ? std::min(strlen(reason), CONTROL_MAX - 2) : 0;
    if (n > 0)
        memcpy(body + 2, reason, n);
    ws_appendFrame(OP_CLOSE, body, n + 2, out);
}

// Ends an open connection with a close frame of the code.
VlWsState ws_fail(VlWebSocket* ws, uint16_t code, const char* why, std::vector<uint8_t>* out)
{
    if (ws->state == VL_WS_OPEN)
        ws_appendClose(code, nullptr, out);
    ws->state = VL_WS_FAILED;
    ws->why = why;
    return ws->state;
}

void ws_answer(const char* status, const char* extra, std::vector<uint8_t>* out)
{
    std::string a = std::string("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n" +
                    (extra != nullptr ? extra : "") + "\r\n";
    out->insert(out->end(), a.begin(), a.end());
}

// Checks the opening request and answers it.
VlWsState ws_handshake(VlWebSocket* ws, std::vector<uint8_t>* out)
{
    VlHttpHead head;
    if (vl_httpParseHead(ws->head.data(), ws->head.size(), &head) == 0) {
        ws_answer("400 Bad Request", nullptr, out);
        ws->state = VL_WS_FAILED;
        ws->why = "malformed request";
        return ws->state;
    }
    auto refuse = [&](const char* why, const char* status = "400 Bad Request",
                      const char* extra = nullptr) {
        ws_answer(status, extra, out);
        ws->state = VL_WS_FAILED;
        ws->why = why;
        return ws->state;
    };
    if (head.method != "GET")
        return refuse("not a GET", "405 Method Not Allowed", "Allow: GET\r\n");
    if (head.version != "HTTP/1.1")
        return refuse("not HTTP/1.1");
    if (vl_httpField(head, "host") == nullptr)
        return refuse("no Host");
    const std::string* upgrade = vl_httpField(head, "upgrade");
    const std::string* connection = vl_httpField(head, "connection");
    if (upgrade == nullptr || !vl_httpHasToken(*upgrade, "websocket") || connection == nullptr ||
        !vl_httpHasToken(*connection, "upgrade"))
        return refuse("not an upgrade to a WebSocket", "426 Upgrade Required",
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
    const std::string* version = vl_httpField(head, "sec-websocket-version");
    if (version == nullptr || *version != "13")
        return refuse("WebSocket version not 13", "426 Upgrade Required",
                      "Sec-WebSocket-Version: 13\r\n");
    const std::string* key = vl_httpField(head, "sec-websocket-key");
    std::vector<uint8_t> nonce;
    if (key == nullptr || !vl_base64Decode(*key, &nonce) || nonce.size() != 16)
        return refuse("bad Sec-WebSocket-Key");
    const std::string* protocols = vl_httpField(head, "sec-websocket-protocol");
    if (protocols != nullptr && !vl_httpHasToken(*protocols, "binary"))
        return refuse("no binary subprotocol");
    ws->target = head.target;
    std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    vl_wsAcceptValue(*key) + "\r\n";
    if (protocols != nullptr)
        a += "Sec-WebSocket-Protocol: binary\r\n";
    a += "\r\n";
    out->insert(out->end(), a.begin(), a.end());
    ws->state = VL_WS_OPEN;
    return ws->state;
}

bool ws_validCloseCode(uint16_t code)
{
    if (code >= 3000 && code <= 4999)
        return true;
    return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

// A whole control frame has been read.
VlWsState ws_control(VlWebSocket* ws, std::vector<uint8_t>* out)
{
    if (ws->opcode == OP_PING) {
        if (ws->state == VL_WS_OPEN)
            ws_appendFrame(OP_PONG, ws->control.data(), ws->control.size(), out);
        return ws->state;
    }
    if (ws->opcode == OP_PONG)
        return ws->state;
    // Close.
    uint16_t code = 0;
    if (ws->control.size() == 1)
        return ws_fail(ws, CLOSE_PROTOCOL, "close frame of one byte", out);
    if (ws->control.size() >= 2) {
        code = static_cast<uint16_t>(ws->control[0] << 8 | ws->control[1]);
        if (!ws_validCloseCode(code))
            return ws_fail(ws, CLOSE_PROTOCOL, "invalid close code", out);
    }
    ws->peerCode = code;
    if (ws->state == VL_WS_OPEN) {
        // Answer with the code the client sent (or none when it sent none).
        if (code != 0)
            ws_appendClose(code, nullptr, out);
        else
            ws_appendFrame(OP_CLOSE, nullptr, 0, out);
        ws->why = "closed by the client";
    }
    ws->state = VL_WS_CLOSED;
    return ws->state;
}

// The frame header is complete: checks it.
VlWsState ws_beginPayload(VlWebSocket* ws, std::vector<uint8_t>* out)
{
    const uint8_t b0 = ws->header[0];
    const uint8_t b1 = ws->header[1];
    ws->fin = (b0 & 0x80) != 0;
    ws->opcode = b0 & 0x0F;
    uint64_t length = b1 & 0x7F;
    size_t pos = 2;
    if (length == 126) {
        length = static_cast<uint64_t>(ws->header[2]) << 8 | ws->header[3];
        pos = 4;
        if (length < 126)
            return ws_fail(ws, CLOSE_PROTOCOL, "length not in its shortest form", out);
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = length << 8 | ws->header[2 + i];
        pos = 10;
        if (length >> 63 != 0)
            return ws_fail(ws, CLOSE_PROTOCOL, "length of 64 bits", out);
        if (length <= 0xFFFF)
            return ws_fail(ws, CLOSE_PROTOCOL, "length not in its shortest form", out);
    }
    memcpy(ws->mask, ws->header + pos, 4);
    ws->remaining = length;
    ws->offset = 0;
    const bool control = (ws->opcode & 0x8) != 0;
    if (control) {
        if (!ws->fin || length > CONTROL_MAX)
            return ws_fail(ws, CLOSE_PROTOCOL, "fragmented or long control frame", out);
        ws->control.clear();
        return ws->state;
    }
    if (static_cast<int64_t>(length) > ws->limits.maxFrame)
        return ws_fail(ws, CLOSE_TOO_BIG, "frame too large", out);
    if (ws->opcode == OP_CONTINUATION) {
        if (!ws->inMessage)
            return ws_fail(ws, CLOSE_PROTOCOL, "continuation without a message", out);
    } else {
        if (ws->inMessage)
            return ws_fail(ws, CLOSE_PROTOCOL, "new message inside a fragmented one", out);
        ws->inMessage = true;
        ws->messageBytes = 0;
    }
    ws->messageBytes += static_cast<int64_t>(length);
    if (ws->messageBytes > ws->limits.maxMessage)
        return ws_fail(ws, CLOSE_TOO_BIG, "message too large", out);
    return ws->state;
}

// Where the current frame's payload is complete.
VlWsState ws_endFrame(VlWebSocket* ws, std::vector<uint8_t>* out)
{
    ws->inFrame = false;
    ws->headerHave = 0;
    ws->headerNeed = 2;
    if ((ws->opcode & 0x8) != 0)
        return ws_control(ws, out);
    if (ws->fin)
        ws->inMessage = false;
    return ws->state;
}

}  // namespace

VlWebSocket* vl_wsStart(const VlWsLimits* limits, uint32_t nowMs)
{
    VlWebSocket* ws = new VlWebSocket{};
    ws->limits = limits != nullptr ? *limits : vl_wsDefaultLimits();
    ws->state = VL_WS_HANDSHAKE;
    ws->startMs = nowMs;
    ws->why = "";
    ws->headerNeed = 2;
    return ws;
}

void vl_wsEnd(VlWebSocket* ws) { delete ws; }

VlWsState vl_wsReceive(VlWebSocket* ws, const uint8_t* data, size_t length, uint32_t nowMs,
                       std::vector<uint8_t>* payload, std::vector<uint8_t>* out)
{
    size_t i = 0;
    while (i < length) {
        if (ws->state == VL_WS_CLOSED || ws->state == VL_WS_FAILED)
            return ws->state;
        if (ws->state == VL_WS_HANDSHAKE) {
            // Up to the empty line that ends the head; the rest are frames.
            const size_t before = ws->head.size();
            ws->head.append(reinterpret_cast<const char*>(data + i), length - i);
            // The first empty line, with CRLF or lone LF line ends (as the
            // HTTP side cuts the head).
            size_t end = ws->head.find("\r\n\r\n");
            size_t endLength = 4;
            const size_t lf = ws->head.find("\n\n");
            if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
                end = lf;
                endLength = 2;
            }
            if (end == std::string::npos) {
                if (ws->head.size() > static_cast<size_t>(ws->limits.maxHead)) {
                    ws_answer("431 Request Header Fields Too Large", nullptr, out);
                    ws->state = VL_WS_FAILED;
                    ws->why = "request head too large";
                }
                return ws->state;
            }
            const size_t used = end + endLength - before;
            ws->head.resize(end + endLength);
            i += used;
            if (ws->head.size() > static_cast<size_t>(ws->limits.maxHead)) {
                ws_answer("431 Request Header Fields Too Large", nullptr, out);
                ws->state = VL_WS_FAILED;
                ws->why = "request head too large";
                return ws->state;
            }
            ws_handshake(ws, out);
            continue;
        }
        // Frame header.
        if (!ws->inFrame) {
            ws->inFrame = true;
            ws->frameStartMs = nowMs;
        }
        if (ws->headerHave < ws->headerNeed) {
            ws->header[ws->headerHave++] = data[i++];
            if (ws->headerHave == 2) {
                if ((ws->header[0] & 0x70) != 0)
                    return ws_fail(ws, CLOSE_PROTOCOL, "reserved bits set", out);
                const uint8_t op = ws->header[0] & 0x0F;
                if (op != OP_CONTINUATION && op != OP_TEXT && op != OP_BINARY && op != OP_CLOSE &&
                    op != OP_PING && op != OP_PONG)
                    return ws_fail(ws, CLOSE_PROTOCOL, "unknown opcode", out);
                if (op == OP_TEXT)
                    return ws_fail(ws, CLOSE_UNSUPPORTED, "text message", out);
                if ((ws->header[1] & 0x80) == 0)
                    return ws_fail(ws, CLOSE_PROTOCOL, "frame not masked", out);
                const uint8_t len7 = ws->header[1] & 0x7F;
                ws->headerNeed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
            }
            if (ws->headerHave == ws->headerNeed) {
                if (ws_beginPayload(ws, out) == VL_WS_FAILED)
                    return ws->state;
                if (ws->remaining == 0) {
                    const VlWsState s = ws_endFrame(ws, out);
                    if (s == VL_WS_CLOSED || s == VL_WS_FAILED)
                        return s;
                }
            }
            continue;
        }
        // Payload.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ws->remaining, length - i));
        const bool control = (ws->opcode & 0x8) != 0;
        std::vector<uint8_t>* dst = control ? &ws->control : payload;
        // Data that comes while we wait for the close answer is dropped.
        const bool keep = control || ws->state == VL_WS_OPEN;
        if (keep) {
            const size_t at = dst->size();
            dst->resize(at + n);
            for (size_t k = 0; k < n; ++k)
                (*dst)[at + k] = data[i + k] ^ ws->mask[(ws->offset + k) & 3];
        }
        ws->offset += n;
        ws->remaining -= n;
        i += n;
        if (ws->remaining == 0) {
            const VlWsState s = ws_endFrame(ws, out);
            if (s == VL_WS_CLOSED || s == VL_WS_FAILED)
                return s;
        }
    }
    return ws->state;
}

int32_t vl_wsSend(VlWebSocket* ws, const uint8_t* data, size_t length, std::vector<uint8_t>* out)
{
    if (ws->state != VL_WS_OPEN)
        return 0;
    ws_appendFrame(OP_BINARY, data, length, out);
    return 1;
}

void vl_wsClose(VlWebSocket* ws, uint16_t code, const char* reason, uint32_t nowMs,
                std::vector<uint8_t>* out)
{
    if (ws->state == VL_WS_HANDSHAKE) {
        ws->state = VL_WS_FAILED;
        ws->why = "closed before the handshake";
        return;
    }
    if (ws->state != VL_WS_OPEN)
        return;
    ws_appendClose(code, reason, out);
    ws->state = VL_WS_CLOSING;
    ws->why = "closed by the server";
    ws->closeSentMs = nowMs;
}

VlWsState vl_wsCheckTime(VlWebSocket* ws, uint32_t nowMs, std::vector<uint8_t>* out)
{
    switch (ws->state) {
    case VL_WS_HANDSHAKE:
        if (static_cast<int32_t>(nowMs - ws->startMs) >= ws->limits.handshakeMs) {
            ws_answer("408 Request Timeout", nullptr, out);
            ws->state = VL_WS_FAILED;
            ws->why = "request head too slow";
        }
        break;
    case VL_WS_OPEN:
        if (ws->inFrame && static_cast<int32_t>(nowMs - ws->frameStartMs) >= ws->limits.frameMs)
            ws_fail(ws, CLOSE_POLICY, "frame too slow", out);
        break;
    case VL_WS_CLOSING:
        if (static_cast<int32_t>(nowMs - ws->closeSentMs) >= ws->limits.closeMs) {
            ws->state = VL_WS_FAILED;
            ws->why = "no answer to the close";
        }
        break;
    default:
        break;
    }
    return ws->state;
}

VlWsState vl_wsState(const VlWebSocket* ws) { return ws->state; }

const std::string& vl_wsTarget(const VlWebSocket* ws) { return ws->target; }

const char* vl_wsWhy(const VlWebSocket* ws) { return ws->why; }

uint16_t vl_wsPeerCloseCode(const VlWebSocket* ws) { return ws->peerCode; }
