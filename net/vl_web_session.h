// One browser connection on the web port, from its first byte to the RFB
// stream: the HTTP request (the page or the viewer's files), or the
// WebSocket at /websockify whose key is checked (with the slow-down of
// wrong keys per address) before any RFB byte passes.  Byte-in, byte-out
// like the layers it joins; the service loop owns the socket and the RFB
// session and calls these from its one thread.
//
// Lines it logs (never the key): "web: %s: wrong key\n",
// "web: %s: too many wrong keys, refused for %d ms more\n",
// "web: %s: viewer joined\n", "web: %s: %s\n" when the WebSocket ends
// otherwise than by a clean close (%s: the dotted address, then why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/vl_http.h"
#include "net/vl_web_access.h"

// What the web port shares among its connections: the files, the run's key
// and the wrong keys seen.
struct VlWebPort {
    VlHttpConfig http;
    std::string key;
    VlKeyThrottle throttle;
};
void vl_webPortInit(VlWebPort* port, const VlHttpRoots& roots, const std::string& key);

struct VlWebConn;

enum VlWebEvent : int32_t {
    VL_WEB_WAIT = 0,    // nothing to do but write *out and read on
    VL_WEB_VIEWER = 1,  // the key was right: start an RFB session for this connection now;
                        // from here *rfb gets the viewer's RFB bytes
    VL_WEB_CLOSE = 2,   // write *out, then close the socket (and end the session, if any)
};

// A connection from peerAddress (IPv4, host byte order).  The port must
// outlive it.
VlWebConn* vl_webConnStart(VlWebPort* port, uint32_t peerAddress, uint32_t nowMs);
void vl_webConnEnd(VlWebConn* conn);

// Bytes read from the browser.  RFB bytes for the session are appended to
// *rfb, bytes for the browser to *out.  VL_WEB_VIEWER is returned once, by
// the call in which the key was accepted (its *rfb may already hold bytes);
// later calls answer VL_WEB_WAIT or VL_WEB_CLOSE.
VlWebEvent vl_webConnReceive(VlWebConn* conn, const uint8_t* data, size_t length, uint32_t nowMs,
                             std::vector<uint8_t>* rfb, std::vector<uint8_t>* out);
// RFB bytes from the session for the browser; 1, or 0 when the WebSocket is
// no longer open (the bytes are dropped).
int32_t vl_webConnSend(VlWebConn* conn, const uint8_t* data, size_t length,
                       std::vector<uint8_t>* out);
// Ends the stream with a close frame the page can show, for example
// (1001, "the sender stopped") on Stop or (1008, "wrong key"); the socket
// closes when the browser answers or
// its time is up (vl_webConnCheckTime).
void vl_webConnClose(VlWebConn* conn, uint16_t code, const char* reason, uint32_t nowMs,
                     std::vector<uint8_t>* out);
// Applies the time limits (slow heads and frames, an unanswered close).
VlWebEvent vl_webConnCheckTime(VlWebConn* conn, uint32_t nowMs, std::vector<uint8_t>* out);
// Whether the connection carries a viewer (its key was accepted).
bool vl_webConnIsViewer(const VlWebConn* conn);
