// Server side of a WebSocket connection (RFC 6455), as a byte-in, byte-out
// state machine: the caller reads the socket and hands the bytes to
// vl_wsReceive, which answers the opening handshake, unmasks the client's
// data frames into payload bytes and answers pings and the close handshake;
// vl_wsSend frames payload for the client.  Everything to be written to the
// socket is appended to the caller's output buffer, so the service loop
// writes it when there is room.  No threads, no blocking, no sockets here.
//
// The connection carries binary messages only (subprotocol "binary" when
// the client lists subprotocols); a text message is refused.  The client's
// frames must be masked.  A frame above maxFrame or a message above
// maxMessage bytes ends the connection (close code 1009); a protocol fault
// ends it with 1002.  Data frames are passed on as their bytes arrive, so a
// large frame is never held whole; fragments of one message are passed on
// in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct VlWebSocket;

struct VlWsLimits {
    int32_t maxHead;      // bytes of the opening request (request line and fields)
    int64_t maxFrame;     // payload bytes of one frame
    int64_t maxMessage;   // payload bytes of one message, all its fragments
    int32_t handshakeMs;  // time from the first byte to the end of the opening request
    int32_t frameMs;      // time a frame may take from its first byte to its last
    int32_t closeMs;      // time the client has to answer our close
};
// 8 KiB head, 1 MiB frames and messages, 10 s for the head and a frame,
// 5 s for the close answer.
VlWsLimits vl_wsDefaultLimits();

enum VlWsState : int32_t {
    VL_WS_HANDSHAKE = 0,  // waiting for (the rest of) the opening request
    VL_WS_OPEN = 1,       // messages flow both ways
    VL_WS_CLOSING = 2,    // we sent a close frame and wait for the client's
    VL_WS_CLOSED = 3,     // the close handshake is done: write what is out, then close
    VL_WS_FAILED = 4,     // refused or broken: write what is out (an error answer or
                          // a close frame), then close
};

// A connection that starts at the opening request; nowMs is the caller's
// millisecond clock (the limits' times are measured on it).  Null limits:
// the defaults.
VlWebSocket* vl_wsStart(const VlWsLimits* limits, uint32_t nowMs);
void vl_wsEnd(VlWebSocket* ws);

// Takes bytes read from the client.  The opening request is answered with
// 101 (or 400 / 426 and VL_WS_FAILED); data payload is appended to
// *payload; answers (the handshake, pongs, close frames) to *out.  Returns
// the state after the bytes; bytes after the end (closed or failed) are
// ignored.
VlWsState vl_wsReceive(VlWebSocket* ws, const uint8_t* data, size_t length, uint32_t nowMs,
                       std::vector<uint8_t>* payload, std::vector<uint8_t>* out);

// Appends one binary frame of the payload (unmasked, FIN set) to *out.
// Returns 1, or 0 when the connection is not open (nothing appended).
int32_t vl_wsSend(VlWebSocket* ws, const uint8_t* data, size_t length, std::vector<uint8_t>* out);

// Starts the close handshake with the code and a short reason (at most 123
// bytes are sent): appends the close frame to *out; the state becomes
// VL_WS_CLOSING (the client's answer is awaited closeMs from nowMs), or VL_WS_FAILED when the handshake had not finished (then
// nothing is appended).
void vl_wsClose(VlWebSocket* ws, uint16_t code, const char* reason, uint32_t nowMs,
                std::vector<uint8_t>* out);

// Applies the limits' times at nowMs: a head, frame or close answer that is
// overdue ends the connection (VL_WS_FAILED; with a close frame 1008 in *out
// once open).  Returns the state.
VlWsState vl_wsCheckTime(VlWebSocket* ws, uint32_t nowMs, std::vector<uint8_t>* out);

VlWsState vl_wsState(const VlWebSocket* ws);
// The request target of the opening request ("/websockify?k=..."), "" before
// it was read.  It may hold a secret: callers must not log it.
const std::string& vl_wsTarget(const VlWebSocket* ws);
// Why the connection failed or closed, a short fixed text for the log ("" while
// it has not); never holds client data.
const char* vl_wsWhy(const VlWebSocket* ws);
// The close code the client sent (0 when none came).
uint16_t vl_wsPeerCloseCode(const VlWebSocket* ws);

// The Sec-WebSocket-Accept value for a client's key: base64 of the SHA-1 of
// the key followed by the protocol's fixed GUID.
std::string vl_wsAcceptValue(const std::string& key);
// SHA-1 (20 bytes) and base64 (with padding), as the handshake uses them.
void vl_sha1(const uint8_t* data, size_t length, uint8_t digest[20]);
std::string vl_base64(const uint8_t* data, size_t length);
// The bytes of a base64 text with padding; false when it is not one.
bool vl_base64Decode(const std::string& text, std::vector<uint8_t>* bytes);
