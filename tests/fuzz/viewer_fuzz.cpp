// Fuzz target for the viewers' side of the engine: the port handler is
// driven in-process, the way the service loop drives it, by a script read
// from the input, for two to four connections on one engine at once (the
// slot's client and those held beside it).  The input's first byte gives
// the number of connections and the viewer limit; then each step's first
// byte names the step and the connection it is about (a simple interleave
// of per-connection streams): viewer bytes cut at any point, well-formed
// messages, ticks, clock jumps past the time limits, screen changes, sends
// that take part or fail, the socket's room, connections opened (the slot's
// accept, or a newcomer held beside) and closed.
//
// The oracle reads everything each viewer would receive, through the
// engine's send seam:
//  - first the version text, the security exchange of the version the
//    viewer's first twelve bytes choose and a byte-exact ServerInit, in
//    that order (any prefix of it), or the version and the refusal of a
//    full house with its reason in that version's form, and nothing after
//    it;
//  - then only FramebufferUpdate messages whose rectangles lie inside the
//    display and carry exactly their pixel bytes (raw, or zlib inflated on
//    the connection's one stream), and whole colour maps;
//  - while a viewer's messages are the harness's own well-formed ones: no
//    update without a request of that viewer since its last update, every
//    rectangle inside the area those requests name (clipped to the
//    display), the whole area when one of them was non-incremental, zlib
//    only when its latest SetEncodings listed it, and (once the sends take
//    everything at the end) every non-incremental request answered;
//  - the viewers counted stay within the limit; a step of one connection
//    ends another counted viewer only when it has just become a viewer
//    that asks to watch alone, or replaces the one viewer of a limit of
//    one;
//  - a connection the table still holds has a live session, one it no
//    longer holds has none;
//  - after every step: each session's queued output stays within its
//    vnc_outputLimit.
// Any breach aborts, so the fuzzer keeps the input.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "net/vl_net.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"


namespace {

constexpr int32_t SRC_WIDTH = 48;
constexpr int32_t SRC_HEIGHT = 40;
constexpr int32_t V_WIDTH = 36;
constexpr int32_t V_HEIGHT = 30;

void fuzz_fail(const char* what)
{
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(condition)      \
    do {                           \
        if (!(condition))          \
            fuzz_fail(#condition); \
    } while (0)

// The harness's own engine, served as the port handler serves the process's.
VncEngine engine;

std::vector<uint32_t> screen(static_cast<size_t>(SRC_WIDTH) * SRC_HEIGHT);
uint8_t* fuzz_grab(void*, int32_t, int32_t, int32_t, int32_t)
{
    return reinterpret_cast<uint8_t*>(screen.data());
}

uint32_t fuzzNow = 0;
uint32_t fuzz_clock() { return fuzzNow; }

// How the seam's sends behave: take all, take up to `part` bytes, take
// nothing (the socket is full), or fail.
enum SendMode { SEND_ALL, SEND_PART, SEND_FULL, SEND_FAIL };
SendMode sendMode = SEND_ALL;
int32_t sendPart = 1;
std::string strayBytes;  // sends to a socket of no connection (a breach)
std::string stepLog;     // the engine's lines during the step
int stepShared = -1;     // the shared flag of a ClientInit the step sent (-1: none)

// Reads what the script holds, byte by byte; past its end every read is 0.
struct Script {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool done() const { return pos >= size; }
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The ServerInit this display must give.
std::string expectedServerInit()
{
    uint8_t init[37];
    vnc_buildServerInit(engine, init);
    FUZZ_CHECK(read16(init) == V_WIDTH && read16(init + 2) == V_HEIGHT);
    FUZZ_CHECK(std::memcmp(init + 24, "VL_REMOTE_APP", 13) == 0);
    return std::string(reinterpret_cast<const char*>(init), sizeof init);
}

// A FramebufferUpdateRequest the harness sent, its area clipped to the
// display.
struct SentRequest {
    bool incremental;
    int32_t x0, y0, x1, y1;
};

// What the viewer had said by the end of a step, for the output that step
// made: where that output starts in the seam stream, the bits per pixel,
// whether every message so far was the harness's own, whether the latest
// list named zlib, and how many requests had been sent.
struct Snapshot {
    size_t offset;
    int32_t bpp;
    bool clean;
    bool zlibListed;
    size_t requests;
};

// What one connection's viewer received, checked as it grows.
struct ViewerSide {
    std::string versionSent;     // the first twelve bytes the viewer sent
    bool handshakeDone = false;  // the seam stream holds the whole handshake
    size_t parsed = 0;           // seam bytes already checked
    std::vector<Snapshot> formats;
    z_stream inflater{};
    bool inflaterReady = false;
    // The harness's model of the viewer's messages: valid while clean.
    bool clean = true;
    bool zlibListed = false;
    std::vector<SentRequest> requests;
    size_t answered = 0;  // requests that an update has answered

    void reset()
    {
        if (inflaterReady)
            inflateEnd(&inflater);
        inflaterReady = false;
        versionSent.clear();
        handshakeDone = false;
        formats.clear();
        parsed = 0;
        clean = true;
        zlibListed = false;
        requests.clear();
        answered = 0;
    }

    Snapshot snapshotAt(size_t offset) const
    {
        Snapshot found{0, 32, false, false, 0};
        for (const Snapshot& f : formats) {
            if (f.offset <= offset)
                found = f;
        }
        return found;
    }
    int32_t bppAt(size_t offset) const { return snapshotAt(offset).bpp; }

    // The request rules for a whole update of count rectangles at m.
    void checkAnswer(const uint8_t* m, uint16_t count, const Snapshot& snap)
    {
        if (!snap.clean)
            return;
        FUZZ_CHECK(snap.requests > answered);  // no update without a request
        int32_t x0 = V_WIDTH, y0 = V_HEIGHT, x1 = 0, y1 = 0;
        bool whole = false;
        for (size_t i = answered; i < snap.requests; ++i) {
            const SentRequest& q = requests[i];
            if (q.x1 <= q.x0 || q.y1 <= q.y0)
                continue;
            x0 = std::min(x0, q.x0);
            y0 = std::min(y0, q.y0);
            x1 = std::max(x1, q.x1);
            y1 = std::max(y1, q.y1);
            whole = whole || !q.incremental;
        }
        answered = snap.requests;
        std::vector<uint8_t> covered(static_cast<size_t>(V_WIDTH) * V_HEIGHT, 0);
        size_t at = 4;
        for (uint16_t r = 0; r < count; ++r) {
            const uint16_t x = read16(m + at), y = read16(m + at + 2);
            const uint16_t w = read16(m + at + 4), h = read16(m + at + 6);
            const uint32_t encoding = read32(m + at + 8);
            FUZZ_CHECK(x >= x0 && y >= y0 && x + w <= x1 && y + h <= y1);
            FUZZ_CHECK(encoding == 0 || snap.zlibListed);
            for (int32_t row = y; row < y + h; ++row)
                std::memset(covered.data() + static_cast<size_t>(row) * V_WIDTH + x, 1, w);
            at += 12;
            const size_t pixels = size_t{w} * h * static_cast<size_t>(snap.bpp / 8);
            at += encoding == 0 ? pixels : 4 + read32(m + at);
        }
        if (whole) {
            for (int32_t row = y0; row < y1; ++row)
                for (int32_t col = x0; col < x1; ++col)
                    FUZZ_CHECK(covered[static_cast<size_t>(row) * V_WIDTH + col] != 0);
        }
    }

    // The RFB minor version the server must follow for the viewer's first
    // twelve bytes (0 while fewer came): 3.3 (and 3.4 to 3.6), 3.7, and 3.8
    // for 3.8, later versions and anything that does not read as 3.x.
    int32_t chosenMinor() const
    {
        if (versionSent.size() < 12)
            return 0;
        const uint8_t* t = reinterpret_cast<const uint8_t*>(versionSent.data());
        for (int i : {4, 5, 6, 8, 9, 10}) {
            if (t[i] < '0' || t[i] > '9')
                return 8;
        }
        const int major = (t[4] - '0') * 100 + (t[5] - '0') * 10 + (t[6] - '0');
        const int minor = (t[8] - '0') * 100 + (t[9] - '0') * 10 + (t[10] - '0');
        if (major != 3 || minor >= 8)
            return 8;
        return minor == 7 ? 7 : 3;
    }

    // The stream starts with the handshake: the version, the security
    // exchange of the version the viewer's bytes choose, ServerInit; or the
    // version and the refusal of a full house with its reason in that
    // version's form (3.3: type 0; 3.7, 3.8: no types), and nothing after
    // it.  Once the handshake is whole, the messages after it are parsed
    // (parseSeam) from its end on.
    void checkHandshake(const std::string& all)
    {
        if (handshakeDone)
            return;
        static const std::string version = "RFB 003.008\n";
        const int32_t minor = chosenMinor();
        std::string security;
        if (minor == 8)
            security = std::string("\x01\x01\x00\x00\x00\x00", 6);
        else if (minor == 7)
            security = std::string("\x01\x01", 2);
        else if (minor == 3)
            security = std::string("\x00\x00\x00\x01", 4);
        const std::string accepted = version + security + expectedServerInit();
        if (minor != 0 && all.size() >= accepted.size() &&
            all.compare(0, accepted.size(), accepted) == 0) {
            handshakeDone = true;
            parsed = accepted.size();
            return;
        }
        // Before the viewer's version only the server's may have come.
        const std::string& allowed = minor == 0 ? version : accepted;
        bool prefix = all.size() <= allowed.size() && allowed.compare(0, all.size(), all) == 0;
        char text[96];
        const int length = std::snprintf(text, sizeof text,
                                         "This screen has %d viewers already, the most it takes",
                                         engine.maxViewers);
        const std::string reason = std::string(3, '\0') +
                                   std::string(1, static_cast<char>(length)) + text;
        const std::string refusal = version + std::string(minor == 3 ? 4 : 1, '\0') + reason;
        if (minor != 0)
            prefix = prefix ||
                     (all.size() <= refusal.size() && refusal.compare(0, all.size(), all) == 0);
        FUZZ_CHECK(prefix);
    }

    // Whether a non-incremental request for a non-empty area waits for its
    // update.
    bool wholeRequestWaits() const
    {
        for (size_t i = answered; i < requests.size(); ++i) {
            const SentRequest& q = requests[i];
            if (!q.incremental && q.x1 > q.x0 && q.y1 > q.y0)
                return true;
        }
        return false;
    }

    // Inflates exactly `expected` bytes from the connection's stream.
    void inflateRect(const uint8_t* data, uint32_t length, size_t expected)
    {
        if (!inflaterReady) {
            std::memset(&inflater, 0, sizeof inflater);
            FUZZ_CHECK(inflateInit(&inflater) == Z_OK);
            inflaterReady = true;
        }
        std::vector<uint8_t> out(expected + 1);
        inflater.next_in = const_cast<Bytef*>(data);
        inflater.avail_in = length;
        inflater.next_out = out.data();
        inflater.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&inflater, Z_SYNC_FLUSH);
        FUZZ_CHECK(result == Z_OK || result == Z_BUF_ERROR);
        FUZZ_CHECK(inflater.avail_in == 0);
        FUZZ_CHECK(out.size() - inflater.avail_out == expected);
    }

    // Checks the whole messages of the seam stream; an incomplete one waits.
    void parseSeam(const std::string& all, size_t end)
    {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(all.data());
        while (parsed < end) {
            const size_t left = end - parsed;
            const uint8_t* m = s + parsed;
            if (m[0] == 1) {
                // SetColourMapEntries: first colour 0, 256 colours.
                if (left < 6 + 256 * 6)
                    return;
                FUZZ_CHECK(read16(m + 2) == 0 && read16(m + 4) == 256);
                parsed += 6 + 256 * 6;
                continue;
            }
            FUZZ_CHECK(m[0] == 0);
            if (left < 4)
                return;
            const int32_t bytesPerPixel = bppAt(parsed) / 8;
            FUZZ_CHECK(bytesPerPixel == 1 || bytesPerPixel == 2 || bytesPerPixel == 4);
            size_t pos = 4;
            const uint16_t count = read16(m + 2);
            FUZZ_CHECK(count > 0);
            for (uint16_t r = 0; r < count; ++r) {
                if (left < pos + 12)
                    return;
                const uint16_t x = read16(m + pos), y = read16(m + pos + 2);
                const uint16_t w = read16(m + pos + 4), h = read16(m + pos + 6);
                const uint32_t encoding = read32(m + pos + 8);
                FUZZ_CHECK(w > 0 && h > 0 && x + w <= V_WIDTH && y + h <= V_HEIGHT);
                const size_t pixels = size_t{w} * h * static_cast<size_t>(bytesPerPixel);
                pos += 12;
                if (encoding == 0) {
                    if (left < pos + pixels)
                        return;
                    pos += pixels;
                } else {
                    FUZZ_CHECK(encoding == 6);
                    if (left < pos + 4)
                        return;
                    const uint32_t length = read32(m + pos);
                    if (left < pos + 4 + length)
                        return;
                    pos += 4;
                    // Inflated only once the whole message is here, so that
                    // a message parsed twice never feeds the stream twice.
                    pos += length;
                }
            }
            // The message is whole: it must answer the requests, and its zlib
            // rectangles are fed to the stream in order.
            checkAnswer(m, count, snapshotAt(parsed));
            size_t at = 4;
            for (uint16_t r = 0; r < count; ++r) {
                const uint16_t w = read16(m + at + 4), h = read16(m + at + 6);
                const uint32_t encoding = read32(m + at + 8);
                const size_t pixels = size_t{w} * h * static_cast<size_t>(bytesPerPixel);
                at += 12;
                if (encoding == 0) {
                    at += pixels;
                } else {
                    const uint32_t length = read32(m + at);
                    inflateRect(m + at + 4, length, pixels);
                    at += 4 + length;
                }
            }
            parsed += pos;
        }
    }
};

// One connection: the engine's end of its pair (the slot's client, or one
// held beside it, which the engine may make the slot's client), the
// viewer's end, what the viewer received through the seam and the oracle's
// model of it.
struct Conn {
    int serverFd = -1;
    int viewerFd = -1;
    std::string seam;
    ViewerSide model;
    bool open() const { return serverFd != -1; }
};

constexpr int32_t MAX_CONNS = 4;
Conn conns[MAX_CONNS];
int32_t connCount = 2;
ServerPortTable table;

int32_t fuzz_send(int32_t sock, const void* buffer, int32_t length, int32_t)
{
    std::string* out = &strayBytes;
    for (Conn& c : conns) {
        if (sock >= 0 && c.serverFd == sock)
            out = &c.seam;
    }
    int32_t taken = length;
    switch (sendMode) {
    case SEND_ALL:
        break;
    case SEND_PART:
        taken = length < sendPart ? length : sendPart;
        break;
    case SEND_FULL:
        return 0;
    case SEND_FAIL:
        errno = EPIPE;
        return -1;
    }
    out->append(static_cast<const char*>(buffer), static_cast<size_t>(taken));
    return taken;
}

// The viewer's bytes to its end of the pair; the first twelve are its
// version.
void fuzz_sendViewer(Conn& c, const std::string& bytes)
{
    if (c.viewerFd == -1 || bytes.empty())
        return;
    const ssize_t sent = send(c.viewerFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0 && c.model.versionSent.size() < 12)
        c.model.versionSent += bytes.substr(0, std::min<size_t>(static_cast<size_t>(sent),
                                                                12 - c.model.versionSent.size()));
}

// Whether the connection is the slot's client, and whether the table still
// holds its socket (as the client or beside it).
bool fuzz_isClient(const Conn& c) { return c.serverFd != -1 && table.cliSock[0] == c.serverFd; }
bool fuzz_held(const Conn& c)
{
    return fuzz_isClient(c) || (c.serverFd != -1 && vl_holdsBeside(&table, 0, c.serverFd));
}

VncSession* fuzz_session(const Conn& c)
{
    return c.serverFd != -1 ? vnc_sessionFor(engine, c.serverFd) : nullptr;
}

// Forgets a connection whose socket the table no longer holds (the engine
// had it closed, or the harness did as the loop would).
void fuzz_forget(Conn& c)
{
    if (c.viewerFd != -1)
        close(c.viewerFd);
    c.model.reset();
    c = Conn{};
}

// Closes the engine's end as the network layer does and clears its entry.
void fuzz_closeServerEnd(Conn& c)
{
    if (!fuzz_held(c))
        return;
    if (fuzz_isClient(c))
        table.cliSock[0] = -1;
    for (int32_t& side : table.sideSock[0]) {
        if (side == c.serverFd)
            side = -1;
    }
    close(c.serverFd);
}

// A connection the table holds has a live session; one it let go is
// forgotten (and has none).
void fuzz_sweep()
{
    for (Conn& c : conns) {
        if (!c.open())
            continue;
        if (fuzz_held(c)) {
            FUZZ_CHECK(fuzz_session(c) != nullptr);
        } else {
            FUZZ_CHECK(fuzz_session(c) == nullptr);
            fuzz_forget(c);
        }
    }
}

// The loop's call when the connection is readable, and what it does with an
// answer of 0.
void fuzz_readable(Conn& c)
{
    if (!fuzz_held(c))
        return;
    if (fuzz_isClient(c)) {
        if (vnc_handlePort(engine, 0, &table, PORT_READABLE) == 0) {
            vnc_handlePort(engine, 0, nullptr, PORT_NOTIFY);
            fuzz_closeServerEnd(c);
        }
        return;
    }
    table.eventSock = c.serverFd;
    const int32_t answer = vnc_handlePort(engine, 0, &table, PORT_NEWCOMER);
    table.eventSock = -1;
    if (answer == 0)
        fuzz_closeServerEnd(c);
}

// A new connection for c: the slot's accept (its two notices) when the slot
// has no client, else the replace question and, when the answer holds it
// beside, its first call.
void fuzz_open(Conn& c, uint8_t how)
{
    fuzz_sweep();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    c.viewerFd = fds[1];
    if (table.cliSock[0] == -1) {
        vnc_handlePort(engine, 0, &table, PORT_NOTIFY);
        table.cliSock[0] = fds[0];
        c.serverFd = fds[0];
        vnc_handlePort(engine, 0, &table, PORT_NOTIFY);
        return;
    }
    // With an idle limit a newcomer finds the places taken sooner.
    engine.idleLimit = how & 1;
    const int32_t answer = vnc_handlePort(engine, -1, nullptr, PORT_NOTIFY);
    int32_t* entry = nullptr;
    for (int32_t& side : table.sideSock[0]) {
        if (side == -1 && entry == nullptr)
            entry = &side;
    }
    if (answer != VL_NEWCOMER_BESIDE || entry == nullptr) {
        FUZZ_CHECK(answer == 0 || answer == VL_NEWCOMER_BESIDE);  // never a replace
        close(fds[0]);
        close(fds[1]);
        c = Conn{};
        return;
    }
    *entry = fds[0];
    c.serverFd = fds[0];
    table.eventSock = fds[0];
    if (vnc_handlePort(engine, 0, &table, PORT_NEWCOMER) == 0)
        fuzz_closeServerEnd(c);
    table.eventSock = -1;
}

void fuzz_start(Script& script)
{
    static bool once = false;
    if (!once) {
        once = true;
        vl_logSetSink(
            [](const char* text, size_t length, void*) {
                if (stepLog.size() < 4096)
                    stepLog.append(text, length);
            },
            nullptr);
        // The oracle reads raw and zlib rectangles; Tight has tests of its own.
        vnc_setAllowedEncodings("zlib,raw");
    }
    vl_setClock(fuzz_clock);
    vnc_setSendFunction(fuzz_send);
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        table.srvSock[i] = -1;
        table.cliSock[i] = -1;
        for (int32_t& side : table.sideSock[i])
            side = -1;
    }
    table.eventSock = -1;
    pVlServerCleint = &table;
    fuzzNow = 1000;
    sendMode = SEND_ALL;
    strayBytes.clear();
    for (Conn& c : conns)
        c = Conn{};
    const uint8_t shape = script.next();
    connCount = 2 + shape % 3;
    vnc_setViewerLimit(engine, 1 + (shape / 3) % 4);
    for (size_t i = 0; i < screen.size(); ++i)
        screen[i] = static_cast<uint32_t>(i * 2654435761u);
    vnc_setDisplay(engine, SRC_HEIGHT, SRC_WIDTH, 32, V_HEIGHT, V_WIDTH);
    vnc_setHandlers(engine, nullptr, nullptr, fuzz_grab, nullptr, 50, 1);
    fuzz_open(conns[0], 0);
}

// Sends take everything and each viewer's socket has room: every waiting
// non-incremental request of a viewer the harness spoke for is answered.
void fuzz_drain()
{
    sendMode = SEND_ALL;
    for (Conn& c : conns) {
        if (fuzz_held(c))
            vnc_onWritable(c.serverFd, POLLOUT, &engine);
        fuzz_sweep();
    }
    for (Conn& c : conns) {
        const VncSession* s = fuzz_session(c);
        if (!c.open() || s == nullptr || !c.model.handshakeDone || !c.model.clean)
            continue;
        c.model.parseSeam(c.seam, c.seam.size());
        FUZZ_CHECK(!c.model.wholeRequestWaits());
    }
}

void fuzz_finish()
{
    engine.idleLimit = 0;
    pVlServerCleint = nullptr;  // the end of the service: the port was closed
    vnc_handlePort(engine, -1, nullptr, PORT_NOTIFY);  // ends the sessions, frees the buffers
    for (Conn& c : conns) {
        if (c.serverFd != -1)
            close(c.serverFd);
        fuzz_forget(c);
    }
    vnc_setSendFunction(nullptr);
    vl_setClock(nullptr);
}

// A well-formed message (or the next handshake step) from c's viewer, which
// the oracle's model follows.
std::string fuzz_wellFormed(Conn& c, Script& script)
{
    const uint8_t kind = script.next();
    const VncSession* s = fuzz_session(c);
    if (s == nullptr || s->connection == nullptr)
        return {};
    ViewerSide& viewer = c.model;
    const int32_t state = s->connection->state;
    if (state <= 1)
        return "RFB 003.008\n";
    if (state == 2)
        return std::string(1, '\x01');  // security None
    if (state == 3) {
        stepShared = kind % 8 == 0 ? 0 : 1;  // ClientInit: alone, or shared
        return std::string(1, static_cast<char>(stepShared));
    }
    if (kind % 4 == 0) {
        static const int32_t choices[] = {0, 6, 5, -223};
        const uint8_t pick = script.next();
        std::vector<int32_t> list;
        for (int i = 0; i < (pick & 3); ++i)
            list.push_back(choices[(pick >> (2 + 2 * i)) & 3]);
        std::string bytes = {2, 0, 0, static_cast<char>(list.size())};
        viewer.zlibListed = false;
        for (int32_t number : list) {
            for (int shift = 24; shift >= 0; shift -= 8)
                bytes.push_back(static_cast<char>(static_cast<uint32_t>(number) >> shift));
            viewer.zlibListed = viewer.zlibListed || number == 6;
        }
        return bytes;
    }
    if (kind % 4 == 3) {
        static const uint8_t formats[3][16] = {
            {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
            {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0},
            {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0},
        };
        std::string bytes(4, '\0');
        bytes.append(reinterpret_cast<const char*>(formats[script.next() % 3]), 16);
        return bytes;
    }
    const bool incremental = (script.next() & 1) != 0;
    const int32_t x = script.next() % (V_WIDTH + 4), y = script.next() % (V_HEIGHT + 4);
    const int32_t w = script.next() % (V_WIDTH + 4), h = script.next() % (V_HEIGHT + 4);
    viewer.requests.push_back(SentRequest{incremental, std::min(x, V_WIDTH), std::min(y, V_HEIGHT),
                                          std::min(x + w, V_WIDTH), std::min(y + h, V_HEIGHT)});
    return {3, static_cast<char>(incremental), 0, static_cast<char>(x), 0, static_cast<char>(y),
            0, static_cast<char>(w),           0, static_cast<char>(h)};
}

// One step of the script, about connection `who` where it names one.
// Returns whether the step was one that only that connection's viewer took.
bool fuzz_step(Script& script, int32_t* who)
{
    const uint8_t op = script.next();
    *who = (op / 10) % connCount;
    Conn& c = conns[*who];
    switch (op % 10) {
    case 9: {
        const std::string bytes = fuzz_wellFormed(c, script);
        if (!bytes.empty()) {
            fuzz_sendViewer(c, bytes);
            fuzz_readable(c);
        }
        return true;
    }
    case 0:
    case 1: {
        // Viewer bytes, then the readable call.  The oracle's model no
        // longer knows what the viewer said.
        const size_t length = script.next();
        std::string bytes;
        for (size_t i = 0; i < length && !script.done(); ++i)
            bytes.push_back(static_cast<char>(script.next()));
        c.model.clean = c.model.clean && bytes.empty();
        fuzz_sendViewer(c, bytes);
        fuzz_readable(c);
        return true;
    }
    case 2:
        vnc_handlePort(engine, 0, &table, PORT_TICK);
        return false;
    case 3:
        fuzzNow += 100u * script.next() + 50u;  // up to 25 s: past every limit
        return false;
    case 4: {
        // The screen changes in a rectangle.
        const int32_t x = script.next() % SRC_WIDTH, y = script.next() % SRC_HEIGHT;
        const int32_t w = 1 + script.next() % SRC_WIDTH, h = 1 + script.next() % SRC_HEIGHT;
        const uint32_t colour = uint32_t{script.next()} * 0x010203u;
        for (int32_t row = y; row < y + h && row < SRC_HEIGHT; ++row)
            for (int32_t col = x; col < x + w && col < SRC_WIDTH; ++col)
                screen[static_cast<size_t>(row) * SRC_WIDTH + col] = colour;
        return false;
    }
    case 5: {
        const uint8_t mode = script.next();
        sendMode = static_cast<SendMode>(mode % 4);
        sendPart = 1 + (mode >> 2) * 37;
        return false;
    }
    case 6:
        // The loop's call when the socket has room (an error ends the
        // viewer from inside).
        if (fuzz_held(c))
            vnc_onWritable(c.serverFd, POLLOUT, &engine);
        return false;
    case 7: {
        const uint8_t how = script.next();
        if (!c.open()) {
            fuzz_open(c, how);
            return true;
        }
        // The viewer's bytes cut short: only part of a handshake step.
        const std::string bytes = std::string("RFB 003.008\n\x01\x01", 14).substr(0, how % 15);
        c.model.clean = false;
        fuzz_sendViewer(c, bytes);
        fuzz_readable(c);
        return true;
    }
    default:
        // The viewer closes its end; the loop reads the end of stream.
        if (c.viewerFd != -1) {
            close(c.viewerFd);
            c.viewerFd = -1;
        }
        fuzz_readable(c);
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script{data, size};
    fuzz_start(script);
    int32_t steps = 0;
    while (!script.done() && steps++ < 2000) {
        // Where this step's output will start in what each viewer receives,
        // and who counted as a viewer before it.
        size_t before[MAX_CONNS] = {};
        bool countedBefore[MAX_CONNS] = {};
        int beforeFd[MAX_CONNS] = {};
        int32_t stateBefore[MAX_CONNS] = {};
        const int32_t viewersBefore = vnc_viewerCount(engine, false);
        stepLog.clear();
        stepShared = -1;
        for (int32_t i = 0; i < MAX_CONNS; ++i) {
            beforeFd[i] = conns[i].serverFd;
            const VncSession* s = fuzz_session(conns[i]);
            before[i] = conns[i].seam.size() + (s != nullptr ? s->outBuf.size() - s->outSent : 0);
            countedBefore[i] = s != nullptr && s->counted;
            stateBefore[i] = s != nullptr && s->connection != nullptr ? s->connection->state : -1;
        }
        int32_t who = 0;
        const bool ownStep = fuzz_step(script, &who);
        FUZZ_CHECK(strayBytes.empty());
        FUZZ_CHECK(vnc_viewerCount(engine, false) <= engine.maxViewers);
        // A newcomer gets past its version only while a place is free (or
        // to replace the one viewer of a limit of one).
        const VncSession* stepped = fuzz_session(conns[who]);
        if (ownStep && stateBefore[who] == VNC_STATE_VERSION && stepped != nullptr &&
            stepped->connection->state > VNC_STATE_VERSION)
            FUZZ_CHECK(viewersBefore < engine.maxViewers || engine.maxViewers == 1);
        // Another counted viewer ends in a step of one connection only for
        // a newcomer that has just become a viewer and asks to watch alone
        // or takes the one place.
        // (The newcomer may have ended itself in the same step, at a failed
        // send of its ServerInit: then the line it ended the other with
        // names it.)
        const VncSession* own = fuzz_session(conns[who]);
        for (int32_t i = 0; i < MAX_CONNS; ++i) {
            if (!ownStep || i == who || !countedBefore[i] || fuzz_session(conns[i]) != nullptr)
                continue;
            FUZZ_CHECK(!countedBefore[who] && beforeFd[who] == conns[who].serverFd);
            FUZZ_CHECK(stepShared != 1 || engine.maxViewers == 1);
            if (own != nullptr) {
                FUZZ_CHECK(own->counted && (!own->shared || engine.maxViewers == 1));
            } else {
                const std::string newcomer = " viewer " + std::to_string(beforeFd[who]);
                FUZZ_CHECK(stepLog.find(newcomer + " asked to watch alone") != std::string::npos ||
                           stepLog.find(" replaced by" + newcomer + ",") != std::string::npos);
            }
        }
        // Each viewer's stream, the last bytes of one that ended in this
        // step included (its session gone, the format it had).
        for (int32_t i = 0; i < MAX_CONNS; ++i) {
            Conn& c = conns[i];
            if (!c.open())
                continue;
            const VncSession* s = fuzz_session(c);
            const int32_t lastBpp = c.model.formats.empty() ? 32 : c.model.formats.back().bpp;
            const int32_t bpp = s != nullptr && s->clientFormat.bpp != 0 ? s->clientFormat.bpp
                                                                         : lastBpp;
            c.model.formats.push_back(Snapshot{before[i], bpp, c.model.clean, c.model.zlibListed,
                                               c.model.requests.size()});
            c.model.checkHandshake(c.seam);
            if (c.model.handshakeDone)
                c.model.parseSeam(c.seam, c.seam.size());
            if (s != nullptr)
                FUZZ_CHECK(s->outBuf.size() - s->outSent <= vnc_outputLimit(*s));
        }
        fuzz_sweep();
        // A connection whose viewer was let go makes room for a new one.
        bool any = false;
        for (int32_t i = 0; i < connCount; ++i)
            any = any || conns[i].open();
        if (!any)
            fuzz_open(conns[0], 0);
    }
    fuzz_drain();
    fuzz_finish();
    return 0;
}
