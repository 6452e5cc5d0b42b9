/*
 * Turns the text of one request into a decision value, and builds the reply text and the viewer's
 * arguments. rcv_headEnd tells the caller when a whole head has come; rcv_decide then splits the
 * request line, matches the path to the service and hands the query to decideSetup or
 * decideControl. Both fetch their parameter through rcv_queryValue, which decodes it before its
 * syntax is checked. No state is kept between calls: a failed check comes back as a status with a
 * reason, and carrying out the action is left to the caller.
 */
#include "tools/receiver/rcv_http.h"

#include <cstdio>
#include <cstring>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a decimal number of 1..maxDigits digits at text[*pos], without a
// leading zero unless the number is 0.  Returns the value or -1.
long readDecimal(const std::string& text, size_t* pos, size_t maxDigits)
{
    size_t start = *pos;
    size_t i = start;
    long value = 0;
    // The cap ends the loop, so "1234" with maxDigits 3 stops after 123; the test for one more
    // digit then rejects it, rather than leaving "4" for the caller. *pos moves only on success.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < maxDigits) {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    size_t digits = i - start;
    if (digits == 0)
        return -1;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9')
        return -1;  // too many digits
    if (digits > 1 && text[start] == '0')
        return -1;  // leading zero
    *pos = i;
    return value;
}

const char* statusText(int status)
{
    // 408, 431 and 503 do not come from rcv_decide; the socket loop passes them straight to
    // rcv_response.
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

RcvDecision refuse(int status, const char* reason)
{
    RcvDecision d{};
    d.status = status;
    d.action = RCV_NONE;
    d.reason = reason;
    return d;
}

RcvDecision decideSetup(const std::string& query)
{
    std::string url;
    int found = rcv_queryValue(query, "fileurl", &url);
    if (found == 0)
        return refuse(400, "fileurl missing");
    if (found < 0)
        return refuse(400, "fileurl repeated or badly encoded");
    RcvDecision d{};
    const char* reason = nullptr;
    if (!rcv_parseVncUrl(url, &d.target, &reason))
        return refuse(400, reason);
    d.status = 200;
    d.action = RCV_OPEN;
    return d;
}

RcvDecision decideControl(const std::string& query)
{
    std::string keyText;
    int found = rcv_queryValue(query, "k", &keyText);
    if (found == 0)
        return refuse(400, "k missing");
    if (found < 0)
        return refuse(400, "k repeated or badly encoded");
    size_t pos = 0;
    // Ten digits are needed for 4294967295 but also admit 4294967296, hence the upper bound below.
    // Comparing pos with the size refuses trailing text such as "12a", where readDecimal itself
    // succeeds with 12.
    long key = readDecimal(keyText, &pos, 10);
    if (key < 0 || pos != keyText.size() || key > 0xFFFFFFFFL) {
        return refuse(400, "k is not a decimal key code");
    }
    RcvDecision d{};
    d.status = 200;
    d.key = static_cast<uint32_t>(key);
    d.action = d.key == RCV_KEY_HOME ? RCV_HOME : RCV_KEY;
    return d;
}

}  // namespace

std::string rcv_requestLine(const std::string& head)
{
    // Without an LF, find gives npos and substr then takes the whole text.
    size_t end = head.find('\n');
    std::string line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

size_t rcv_headEnd(const std::string& data)
{
    size_t crlf = data.find("\r\n\r\n");
    size_t lf = data.find("\n\n");
    size_t end = 0;
    if (crlf != std::string::npos)
        end = crlf + 4;
    // The earlier of the two endings wins, so an LF LF ahead of a CR LF CR LF ends the head. Zero
    // can stand for "not found" because a real end is at least 2.
    if (lf != std::string::npos && (end == 0 || lf + 2 < end))
        end = lf + 2;
    return end;
}

int rcv_percentDecode(const std::string& text, std::string* out)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return 0;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return 0;
            // For "%2F" this gives 2 * 16 + 15 = 47, a slash. Decoding is a single pass: "%2541"
            // becomes "%41" and is not decoded again.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0')
            return 0;
        result.push_back(c);
    }
    *out = result;
    return 1;
}

int rcv_queryValue(const std::string& query, const char* key, std::string* value)
{
    size_t keyLength = std::strlen(key);
    int count = 0;
    std::string raw;
    size_t start = 0;
    // The <= lets an empty query, or an empty piece after a final '&', run as one empty pair;
    // start then passes the size and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(start, end - start);
        // The character after the key must be '=' or nothing, so "k" does not match "key=1". A
        // bare "k" counts as present with an empty value. Key names are compared undecoded.
        if (pair.size() >= keyLength && pair.compare(0, keyLength, key) == 0 &&
            (pair.size() == keyLength || pair[keyLength] == '=')) {
            ++count;
            raw = pair.size() > keyLength ? pair.substr(keyLength + 1) : std::string();
        }
        start = end + 1;
    }
    if (count == 0)
        return 0;
    if (count > 1)
        return -1;
    return rcv_percentDecode(raw, value) ? 1 : -1;
}

int rcv_parseVncUrl(const std::string& url, RcvTarget* target, const char** reason)
{
    static const char scheme[] = "vnc://";
    if (url.compare(0, sizeof scheme - 1, scheme) != 0) {
        *reason = "not a vnc:// URL";
        return 0;
    }
    size_t pos = sizeof scheme - 1;
    long fields[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= url.size() || url[pos] != '.') {
                *reason = "host is not a dotted IPv4 address";
                return 0;
            }
            ++pos;
        }
        fields[i] = readDecimal(url, &pos, 3);
        if (fields[i] < 0 || fields[i] > 255) {
            *reason = "host is not a dotted IPv4 address";
            return 0;
        }
    }
    if (pos >= url.size()) {
        *reason = "port missing";
        return 0;
    }
    if (url[pos] != ':') {
        *reason = "host is not a dotted IPv4 address";
        return 0;
    }
    ++pos;
    long port = readDecimal(url, &pos, 5);
    if (port < 1 || port > 65535) {
        *reason = "port is not a number 1-65535";
        return 0;
    }
    if (pos != url.size()) {
        *reason = "unexpected text after the port";
        return 0;
    }
    std::snprintf(target->host, sizeof target->host, "%ld.%ld.%ld.%ld", fields[0], fields[1],
                  fields[2], fields[3]);
    target->port = static_cast<uint16_t>(port);
    return 1;
}

RcvDecision rcv_decide(const std::string& head, RcvService service)
{
    std::string line = rcv_requestLine(head);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted; a doubled space gives a third one and is refused.
    if (sp1 == std::string::npos || sp2 == std::string::npos ||
        line.find(' ', sp2 + 1) != std::string::npos) {
        return refuse(400, "malformed request line");
    }
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    // The version is tested before the method, so a POST with HTTP/1.1 gets 405, but with another
    // version 400.
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        return refuse(400, "not an HTTP/1.x request");
    }
    if (method != "GET")
        return refuse(405, "only GET is served");
    // The first '?' splits the target; later ones stay in the query. The path is compared as sent,
    // without percent-decoding.
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    if (service == RCV_SETUP && path == "/setup")
        return decideSetup(query);
    if (service == RCV_CONTROL && path == "/vl_ctl")
        return decideControl(query);
    return refuse(404, "no such path on this port");
}

std::vector<std::string> rcv_viewerArgv(const std::vector<std::string>& pattern,
                                        const RcvTarget& target)
{
    const std::string host = target.host;
    const std::string port = std::to_string(target.port);
    std::vector<std::string> argv;
    for (const std::string& arg : pattern) {
        std::string out;
        size_t i = 0;
        // Inserted values go to out and are not scanned again. Each pattern entry yields one
        // argument, whatever is replaced in it.
        while (i < arg.size()) {
            if (arg.compare(i, 6, "{host}") == 0) {
                out += host;
                i += 6;
            } else if (arg.compare(i, 6, "{port}") == 0) {
                out += port;
                i += 6;
            } else {
                out.push_back(arg[i]);
                ++i;
            }
        }
        argv.push_back(out);
    }
    return argv;
}

std::string rcv_printable(const std::string& text)
{
    std::string out;
    // The unsigned type matters: a negative char would print as more than two hex digits and be
    // cut off by esc, which holds a backslash, 'x', two digits and the NUL.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string rcv_response(int status, const std::string& body)
{
    // Only the head goes through this fixed buffer, and it fits even with the longest status text;
    // the body is appended separately, so its length is not limited here.
    char head[160];
    std::snprintf(head, sizeof head,
                  "HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n\r\n",
                  status, statusText(status), body.size());
    return head + body;
}
