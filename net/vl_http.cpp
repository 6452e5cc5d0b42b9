// The web port's HTTP side: the request head parser, the path check that
// keeps answers inside the two folders, and the one-request connection.
#include "net/vl_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

bool isToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr)
            return false;
    return true;
}

// realpath() as a string; "" when it fails.
std::string resolved(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        return "";
    return buf;
}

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

}  // namespace

int32_t vl_httpParseHead(const char* text, size_t length, VlHttpHead* head)
{
    *head = VlHttpHead{};
    std::string all(text, length);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos)
            return 0;  // the head ends with an empty line
        std::string line = all.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl + 1;
        if (line.empty())
            break;
        lines.push_back(line);
    }
    if (lines.empty() || pos != all.size())
        return 0;
    // Request line: METHOD SP TARGET SP VERSION.
    const std::string& rl = lines[0];
    const size_t s1 = rl.find(' ');
    const size_t s2 = s1 == std::string::npos ? s1 : rl.find(' ', s1 + 1);
    if (s2 == std::string::npos || rl.find(' ', s2 + 1) != std::string::npos)
        return 0;
    head->method = rl.substr(0, s1);
    head->target = rl.substr(s1 + 1, s2 - s1 - 1);
    head->version = rl.substr(s2 + 1);
    if (!isToken(head->method) || head->target.empty() || head->version.rfind("HTTP/", 0) != 0)
        return 0;
    for (unsigned char c : head->target)
        if (c <= 32 || c >= 127)
            return 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const size_t colon = l.find(':');
        // No folded lines, and no space before the colon.
        if (colon == std::string::npos || !isToken(l.substr(0, colon)))
            return 0;
        for (unsigned char c : l)
            if ((c < 32 && c != '\t') || c == 127)
                return 0;
        const std::string name = lower(l.substr(0, colon));
        const std::string value = trim(l.substr(colon + 1));
        bool joined = false;
        for (auto& f : head->fields) {
            if (f.first == name) {
                f.second += ", " + value;
                joined = true;
            }
        }
        if (!joined)
            head->fields.emplace_back(name, value);
    }
    return 1;
}

const std::string* vl_httpField(const VlHttpHead& head, const char* name)
{
    for (const auto& f : head.fields)
        if (f.first == name)
            return &f.second;
    return nullptr;
}

bool vl_httpHasToken(const std::string& value, const char* token)
{
    const std::string want = lower(token);
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos)
            comma = value.size();
        if (lower(trim(value.substr(pos, comma - pos))) == want)
            return true;
        pos = comma + 1;
    }
    return false;
}

std::string vl_httpResolve(const VlHttpRoots& roots, const std::string& target)
{
    // The path alone: no query, no fragment.
    std::string raw = target.substr(0, target.find_first_of("?#"));
    if (raw.empty() || raw[0] != '/')
        return "";
    // Decoded once; an encoded slash, backslash, NUL or percent is refused
    // rather than passed on as part of a name.
    std::string path;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size())
                return "";
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return "";
            c = static_cast<char>(hi * 16 + lo);
            if (c == '/' || c == '\\' || c == '\0' || c == '%')
                return "";
            i += 2;
        }
        if (c == '\\' || c == '\0')
            return "";
        path += c;
    }
    std::string root;
    std::string rest;
    if (path == "/") {
        root = roots.pageDir;
        rest = "index.html";
    } else if (path.rfind("/novnc/", 0) == 0) {
        root = roots.viewerDir;
        rest = path.substr(7);
    } else {
        root = roots.pageDir;
        rest = path.substr(1);
    }
    if (root.empty() || rest.empty())
        return "";
    // Every segment a plain name: no empty ones, none starting with a dot
    // (".", ".." and hidden files).
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos)
            slash = rest.size();
        const std::string seg = rest.substr(pos, slash - pos);
        if (seg.empty() || seg[0] == '.')
            return "";
        pos = slash + 1;
    }
    const std::string rootReal = resolved(root);
    if (rootReal.empty())
        return "";
    const std::string file = resolved(rootReal + "/" + rest);
    if (file.empty() || file.compare(0, rootReal.size() + 1, rootReal + "/") != 0)
        return "";
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return file;
}

struct VlHttpConn {
    VlHttpConfig config;
    VlHttpState state;
    uint32_t startMs;
    std::string head;
    int32_t status;
    VlWebSocket* ws;
};

namespace {

const char* contentType(const std::string& file)
{
    static const struct {
        const char* ext;
        const char* type;
    } types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".ttf", "font/ttf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".oga", "audio/ogg"},
    };
    for (const auto& t : types) {
        const size_t n = strlen(t.ext);
        if (file.size() > n && file.compare(file.size() - n, n, t.ext) == 0)
            return t.type;
    }
    return "application/octet-stream";
}

const char* reasonOf(int32_t status)
{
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
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Internal Server Error";
    }
}

VlHttpState http_answer(VlHttpConn* c, int32_t status, std::vector<uint8_t>* out)
{
    const std::string body = std::to_string(status) + " " + reasonOf(status) + "\n";
    std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 405)
        a += "Allow: GET, HEAD\r\n";
    a += "\r\n";
    if (c->head.rfind("HEAD ", 0) != 0)
        a += body;
    out->insert(out->end(), a.begin(), a.end());
    c->status = status;
    c->state = VL_HTTP_ANSWERED;
    return c->state;
}

bool readWhole(const std::string& file, int64_t maxBytes, std::string* data)
{
    // The name is already resolved: a link put there since is not followed.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxBytes;
    if (ok) {
        data->resize(static_cast<size_t>(st.st_size));
        size_t have = 0;
        while (ok && have < data->size()) {
            const ssize_t n = read(fd, &(*data)[have], data->size() - have);
            if (n <= 0)
                ok = false;
            else
                have += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

VlHttpState http_serve(VlHttpConn* c, const uint8_t* rest, size_t restLength, uint32_t nowMs,
                       std::vector<uint8_t>* payload, std::vector<uint8_t>* out)
{
    VlHttpHead head;
    if (vl_httpParseHead(c->head.data(), c->head.size(), &head) == 0)
        return http_answer(c, 400, out);
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")
        return http_answer(c, 505, out);
    if (head.method != "GET" && head.method != "HEAD")
        return http_answer(c, 405, out);
    const std::string path = head.target.substr(0, head.target.find('?'));
    if (path == "/websockify" && head.method == "GET") {
        c->ws = vl_wsStart(&c->config.wsLimits, c->startMs);
        vl_wsReceive(c->ws, reinterpret_cast<const uint8_t*>(c->head.data()), c->head.size(), nowMs,
                     payload, out);
        if (restLength > 0)
            vl_wsReceive(c->ws, rest, restLength, nowMs, payload, out);
        c->state = VL_HTTP_UPGRADED;
        return c->state;
    }
    const std::string file = vl_httpResolve(c->config.roots, head.target);
    std::string data;
    if (file.empty() || !readWhole(file, c->config.maxFile, &data))
        return http_answer(c, 404, out);
    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType(file)) +
                    "\r\nContent-Length: " + std::to_string(data.size()) +
                    "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n"
                    "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    out->insert(out->end(), a.begin(), a.end());
    if (head.method == "GET")
        out->insert(out->end(), data.begin(), data.end());
    c->status = 200;
    c->state = VL_HTTP_ANSWERED;
    return c->state;
}

}  // namespace

VlHttpConn* vl_httpStart(const VlHttpConfig* config, uint32_t nowMs)
{
    VlHttpConn* c = new VlHttpConn{};
    c->config = *config;
    c->state = VL_HTTP_READING;
    c->startMs = nowMs;
    return c;
}

void vl_httpEnd(VlHttpConn* conn)
{
    if (conn->ws != nullptr)
        vl_wsEnd(conn->ws);
    delete conn;
}

VlHttpState vl_httpReceive(VlHttpConn* c, const uint8_t* data, size_t length, uint32_t nowMs,
                           std::vector<uint8_t>* payload, std::vector<uint8_t>* out)
{
    if (c->state != VL_HTTP_READING)
        return c->state;
    const size_t before = c->head.size();
    c->head.append(reinterpret_cast<const char*>(data), length);
    size_t end = c->head.find("\r\n\r\n");
    size_t endLength = 4;
    const size_t lf = c->head.find("\n\n");
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
        end = lf;
        endLength = 2;
    }
    const size_t limit = static_cast<size_t>(c->config.maxHead);
    if (end == std::string::npos)
        return c->head.size() > limit ? http_answer(c, 431, out) : c->state;
    if (end + endLength > limit)
        return http_answer(c, 431, out);
    const size_t used = end + endLength - before;
    c->head.resize(end + endLength);
    return http_serve(c, data + used, length - used, nowMs, payload, out);
}

VlHttpState vl_httpCheckTime(VlHttpConn* c, uint32_t nowMs, std::vector<uint8_t>* out)
{
    if (c->state == VL_HTTP_READING && static_cast<int32_t>(nowMs - c->startMs) >= c->config.headMs)
        return http_answer(c, 408, out);
    return c->state;
}

VlHttpState vl_httpState(const VlHttpConn* c) { return c->state; }

VlWebSocket* vl_httpWebSocket(VlHttpConn* c) { return c->ws; }

int32_t vl_httpStatus(const VlHttpConn* c) { return c->status; }
