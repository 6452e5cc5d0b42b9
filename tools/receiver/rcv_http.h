// Request handling of the receiver emulator, as pure functions: parsing the
// head of one HTTP/1.0 request, checking the stream URL, and deciding the
// answer and the action.  Nothing here touches a socket or a process, so
// every rule can be tested from a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The two services of the receiver.
enum RcvService : int32_t {
    RCV_SETUP = 0,    // stream set-up, GET /setup (port 8082 on the device)
    RCV_CONTROL = 1,  // control keys, GET /vl_ctl (port 8173 on the device)
};

enum RcvAction : int32_t {
    RCV_NONE = 0,  // answer only
    RCV_OPEN = 1,  // open (or replace) the viewer on host:port
    RCV_HOME = 2,  // the Home key: close the viewer
    RCV_KEY = 3,   // another key: logged and ignored
};

// X11 keysym of the Home key, the one key the emulator acts on.
constexpr uint32_t RCV_KEY_HOME = 65360;

// Largest request head the emulator reads; a longer one is refused.
constexpr size_t RCV_MAX_REQUEST = 8192;

struct RcvTarget {
    char host[16];  // dotted IPv4 text, canonical (no leading zeros)
    uint16_t port;  // 1..65535
};

struct RcvDecision {
    int status;  // HTTP status of the answer: 200, 400, 404, 405
    RcvAction action;
    RcvTarget target;    // valid for RCV_OPEN
    uint32_t key;        // valid for RCV_HOME and RCV_KEY
    std::string reason;  // why a request was refused; empty for 200
};

// Returns the request line of a request head: the bytes before the first
// LF, without a trailing CR.
std::string rcv_requestLine(const std::string& head);

// Returns the offset just past the empty line that ends a request head
// (CR LF CR LF, or LF LF from lenient clients), or 0 when it has not
// arrived yet.
size_t rcv_headEnd(const std::string& data);

// Percent-decodes a query value.  Returns 1, or 0 when a '%' is not
// followed by two hex digits or the result would hold a NUL byte.
int rcv_percentDecode(const std::string& text, std::string* out);

// Looks up key in a query string "a=b&c=d" and percent-decodes its value.
// Returns 1 when the key occurs once, 0 when it is absent, -1 when it occurs
// more than once or its value does not decode.
int rcv_queryValue(const std::string& query, const char* key, std::string* value);

// Accepts only "vnc://A.B.C.D:PORT": four decimal fields of 1 to 3 digits,
// each 0..255 without leading zeros, and a decimal port 1..65535 without
// leading zeros; nothing before, between or after.  Returns 1 and fills
// target, or 0 and points reason at a static text.
int rcv_parseVncUrl(const std::string& url, RcvTarget* target, const char** reason);

// Decides the answer to one request head that arrived at a service.
RcvDecision rcv_decide(const std::string& head, RcvService service);

// Builds the argument vector of an external viewer: every "{host}" and
// "{port}" inside each argument is replaced by the target's values.
std::vector<std::string> rcv_viewerArgv(const std::vector<std::string>& pattern,
                                        const RcvTarget& target);

// Makes text safe to print on one line, inside double quotes: bytes outside
// printable ASCII, the backslash and the double quote are written as \xNN.
std::string rcv_printable(const std::string& text);

// The full HTTP/1.0 answer for a status, with a short text body.
std::string rcv_response(int status, const std::string& body);
