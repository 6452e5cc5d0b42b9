// The web port's HTTP side, as a byte-in, byte-out state machine like the
// WebSocket layer: a connection reads one request (GET or HEAD), answers it
// with a file of the page's folder or of the viewer's installed files, or
// hands the request to a WebSocket when it asks for /websockify, and then
// closes (no keep-alive).  No threads, no blocking, no sockets here.
//
// Only files under the two roots are served: the path is decoded once, must
// be absolute, free of "..", "." and empty segments, NUL, backslashes and
// encoded slashes, and the resolved file (links followed) must be a plain
// file inside the resolved root.  Folders are never listed.  The request
// head is bounded in size and in time (a client that sends it slowly is
// dropped when the time is up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/vl_websocket.h"

// A parsed request head.  Field names are lower-cased; fields that came
// more than once are joined with ", ".
struct VlHttpHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields;
};
// Parses a head of request line, fields and the empty line (CRLF line ends;
// a lone LF is taken too).  Returns 1, or 0 when it is malformed.
int32_t vl_httpParseHead(const char* text, size_t length, VlHttpHead* head);
// The value of a field (name lower-case), or null.
const std::string* vl_httpField(const VlHttpHead& head, const char* name);
// Whether a comma-separated field value holds the token (case-insensitive).
bool vl_httpHasToken(const std::string& value, const char* token);

// Maps a request target's path to a file under one of the roots.  The
// page's folder serves "/" (as its index.html) and its own files by name;
// the viewer's folder serves everything else under "/novnc/".  Returns the
// resolved file, or "" when the path is refused or no such plain file is
// inside its root.
struct VlHttpRoots {
    std::string pageDir;    // the folder of the page ("" = none)
    std::string viewerDir;  // the viewer's installed files ("" = none)
};
std::string vl_httpResolve(const VlHttpRoots& roots, const std::string& target);

struct VlHttpConfig {
    VlHttpRoots roots;
    int32_t maxHead = 8192;     // bytes of the request head
    int32_t headMs = 10000;     // time to send it
    int64_t maxFile = 8 << 20;  // largest file served
    VlWsLimits wsLimits = vl_wsDefaultLimits();
};

struct VlHttpConn;

enum VlHttpState : int32_t {
    VL_HTTP_READING = 0,   // waiting for (the rest of) the request head
    VL_HTTP_ANSWERED = 1,  // the answer is in the output: write it, then close
    VL_HTTP_UPGRADED = 2,  // the request went to the WebSocket (vl_httpWebSocket)
};

VlHttpConn* vl_httpStart(const VlHttpConfig* config, uint32_t nowMs);
void vl_httpEnd(VlHttpConn* conn);

// Takes bytes read from the client; appends the answer to *out.  Once
// VL_HTTP_UPGRADED, the WebSocket has taken the head (and any bytes after
// it; its payload so far is in *payload) and answered it in *out: the
// caller then feeds later bytes to vl_wsReceive directly.
VlHttpState vl_httpReceive(VlHttpConn* conn, const uint8_t* data, size_t length, uint32_t nowMs,
                           std::vector<uint8_t>* payload, std::vector<uint8_t>* out);
// Ends a head that is overdue with 408 in *out (VL_HTTP_ANSWERED); returns
// the state.
VlHttpState vl_httpCheckTime(VlHttpConn* conn, uint32_t nowMs, std::vector<uint8_t>* out);
VlHttpState vl_httpState(const VlHttpConn* conn);
// The WebSocket of an upgraded connection (owned by the connection), else null.
VlWebSocket* vl_httpWebSocket(VlHttpConn* conn);
// The status code answered (0 while reading or after an upgrade's 101 was left
// to the WebSocket).
int32_t vl_httpStatus(const VlHttpConn* conn);
