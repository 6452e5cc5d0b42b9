// Fuzz target for the viewer's side of a connection: the port handler is
// driven in-process, the way the service loop drives it, by a script read
// from the input: viewer bytes cut at any point, ticks, clock jumps past the
// time limits, screen changes, sends that take part or fail, the socket's
// room, newcomers (held beside the viewer through their own handshake
// bytes) and closes.
//
// The oracle reads everything the viewer would receive, through the
// engine's send seam:
//  - first the version text, one of the three security exchanges and a
//    byte-exact ServerInit, in that order (any prefix of it);
//  - then only FramebufferUpdate messages whose rectangles lie inside the
//    display and carry exactly their pixel bytes (raw, or zlib inflated on
//    the connection's one stream), and whole colour maps;
//  - a newcomer beside the viewer receives a prefix of the version and
//    security exchange only, and the viewer is served on until the
//    newcomer's ClientInit, when the newcomer's stream goes on as the
//    viewer's (ServerInit, then updates);
//  - while the viewer's messages are the harness's own well-formed ones: no
//    update without a request since the last update, every rectangle inside
//    the area those requests name (clipped to the display), the whole area
//    when one of them was non-incremental, and zlib only when the latest
//    SetEncodings listed it;
//  - after every step: the queued output stays within vnc_outputLimit(clientSession()).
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
#include "tests/vnc/session_view.h"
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

// The session of the slot's client (the viewer's pair), or an empty record
// (no connection, nothing queued) while it has none.
VncSession& clientSession()
{
    for (VncSession* s : engine.sessions) {
        if (vnc_live(*s) && s->clientOfSlot == 0)
            return *s;
    }
    static VncSession none;
    none = VncSession{};
    return none;
}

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
std::string seamBytes;  // what the viewer received through the seam

// A newcomer held beside the viewer: the two ends of its pair and what it
// received through the seam.
struct Newcomer {
    int serverFd = -1;
    int viewerFd = -1;
    std::string seam;
};
Newcomer newcomer;

int32_t fuzz_send(int32_t sock, const void* buffer, int32_t length, int32_t)
{
    std::string& out = sock >= 0 && sock == newcomer.serverFd ? newcomer.seam : seamBytes;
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
    out.append(static_cast<const char*>(buffer), static_cast<size_t>(taken));
    return taken;
}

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

// What one connection's viewer received, checked as it grows.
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

struct ViewerSide {
    int viewerFd = -1;           // the viewer's end of the socket pair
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

    // The stream starts with the handshake: the version, one of the three
    // security exchanges, ServerInit.  Once it is whole, the messages after
    // it are parsed (parseSeam) from its end on.
    void checkHandshake(const std::string& all)
    {
        if (handshakeDone)
            return;
        static const std::string version = "RFB 003.008\n";
        const std::string init = expectedServerInit();
        const std::string variants[3] = {
            version + std::string("\x01\x01\x00\x00\x00\x00", 6) + init,  // 3.8
            version + std::string("\x01\x01", 2) + init,                  // 3.7
            version + std::string("\x00\x00\x00\x01", 4) + init,          // 3.3
        };
        bool prefix = false;
        for (const std::string& v : variants) {
            if (all.size() >= v.size() && all.compare(0, v.size(), v) == 0) {
                handshakeDone = true;
                parsed = v.size();
                return;
            }
            prefix = prefix || v.compare(0, all.size(), all) == 0;
        }
        FUZZ_CHECK(prefix);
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

ServerPortTable table;
ViewerSide viewer;

// Closes the newcomer's pair.  While the engine still serves it, the
// newcomer leaves as a viewer does: its end of the stream closes and the
// engine reads that, ends its session and has the socket closed.  One the
// engine already ended the loop closes (an answer of 0).
void fuzz_dropNewcomer()
{
    if (newcomer.viewerFd != -1)
        close(newcomer.viewerFd);
    if (newcomer.serverFd != -1 && table.sideSock[0][0] == newcomer.serverFd) {
        bool closedByEngine = false;
        if (vnc_sessionFor(engine, newcomer.serverFd) != nullptr) {
            table.eventSock = newcomer.serverFd;
            closedByEngine = vnc_handlePort(engine, 0, &table, PORT_NEWCOMER) != 0 &&
                             table.sideSock[0][0] != newcomer.serverFd;
            table.eventSock = -1;
        }
        if (!closedByEngine) {
            close(newcomer.serverFd);
            table.sideSock[0][0] = -1;
        }
    }
    newcomer = Newcomer{};
}

// What a newcomer may have received before its ClientInit: a prefix of the
// version and one of the three security exchanges.
void fuzz_checkNewcomerSeam()
{
    static const std::string version = "RFB 003.008\n";
    const std::string variants[3] = {
        version + std::string("\x01\x01\x00\x00\x00\x00", 6),
        version + std::string("\x01\x01", 2),
        version + std::string("\x00\x00\x00\x01", 4),
    };
    bool prefix = false;
    for (const std::string& v : variants)
        prefix = prefix || (newcomer.seam.size() <= v.size() &&
                            v.compare(0, newcomer.seam.size(), newcomer.seam) == 0);
    FUZZ_CHECK(prefix);
}

// Set when a newcomer became the viewer in this step: where its stream
// stood before the step.
bool promotedThisStep = false;
size_t promotedBefore = 0;

// Ends the current pair and the viewer's record of it.
void fuzz_dropPair()
{
    if (table.cliSock[0] != -1)
        close(table.cliSock[0]);
    table.cliSock[0] = -1;
    if (viewer.viewerFd != -1)
        close(viewer.viewerFd);
    viewer.viewerFd = -1;
    viewer.reset();
    seamBytes.clear();
}

// A new connection: the two connect notices of the loop around its accept.
void fuzz_accept()
{
    // A newcomer the engine closed gives its number back: forget it before
    // the new pair may take that number.
    if (newcomer.serverFd != -1 && table.sideSock[0][0] != newcomer.serverFd &&
        table.cliSock[0] != newcomer.serverFd)
        fuzz_dropNewcomer();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    vnc_handlePort(engine, 0, &table, PORT_NOTIFY);
    table.cliSock[0] = fds[0];
    viewer.viewerFd = fds[1];
    vnc_handlePort(engine, 0, &table, PORT_NOTIFY);
}

void fuzz_start()
{
    static bool once = false;
    if (!once) {
        once = true;
        vl_logSetSink([](const char*, size_t, void*) {}, nullptr);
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
    newcomer = Newcomer{};
    fuzzNow = 1000;
    sendMode = SEND_ALL;
    seamBytes.clear();
    for (size_t i = 0; i < screen.size(); ++i)
        screen[i] = static_cast<uint32_t>(i * 2654435761u);
    vnc_setDisplay(engine, SRC_HEIGHT, SRC_WIDTH, 32, V_HEIGHT, V_WIDTH);
    vnc_setHandlers(engine, nullptr, nullptr, fuzz_grab, nullptr, 50, 1);
    fuzz_accept();
}

void fuzz_finish()
{
    engine.idleLimit = 0;
    fuzz_dropNewcomer();
    pVlServerCleint = nullptr;  // the end of the service: the port was closed
    vnc_handlePort(engine, -1, nullptr, PORT_NOTIFY);  // frees the record, stream, buffers
    fuzz_dropPair();
    vnc_setSendFunction(nullptr);
    vl_setClock(nullptr);
}

// One step of the script.
void fuzz_step(Script& script)
{
    const uint8_t op = script.next();
    switch (op % 10) {
    case 9: {
        // A well-formed message (or the next handshake step) from the
        // viewer, which the oracle's model follows.
        const uint8_t kind = script.next();
        if (viewer.viewerFd == -1 || clientSession().connection == nullptr)
            break;
        std::string bytes;
        const int32_t state = clientSession().connection->state;
        if (state <= 1) {
            bytes = "RFB 003.008\n";
        } else if (state <= 3) {
            bytes = std::string(1, '\x01');  // security None, then ClientInit
        } else if (kind % 4 == 0) {
            static const int32_t choices[] = {0, 6, 5, -223};
            const uint8_t pick = script.next();
            std::vector<int32_t> list;
            for (int i = 0; i < (pick & 3); ++i)
                list.push_back(choices[(pick >> (2 + 2 * i)) & 3]);
            bytes = {2, 0, 0, static_cast<char>(list.size())};
            viewer.zlibListed = false;
            for (int32_t number : list) {
                for (int shift = 24; shift >= 0; shift -= 8)
                    bytes.push_back(static_cast<char>(static_cast<uint32_t>(number) >> shift));
                viewer.zlibListed = viewer.zlibListed || number == 6;
            }
        } else if (kind % 4 == 3) {
            static const uint8_t formats[3][16] = {
                {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0},
                {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0},
            };
            bytes = std::string(4, '\0');
            bytes.append(reinterpret_cast<const char*>(formats[script.next() % 3]), 16);
        } else {
            const bool incremental = (script.next() & 1) != 0;
            const int32_t x = script.next() % (V_WIDTH + 4), y = script.next() % (V_HEIGHT + 4);
            const int32_t w = script.next() % (V_WIDTH + 4), h = script.next() % (V_HEIGHT + 4);
            bytes = {
                3, static_cast<char>(incremental), 0, static_cast<char>(x), 0, static_cast<char>(y),
                0, static_cast<char>(w),           0, static_cast<char>(h)};
            viewer.requests.push_back(SentRequest{incremental, std::min(x, V_WIDTH),
                                                  std::min(y, V_HEIGHT), std::min(x + w, V_WIDTH),
                                                  std::min(y + h, V_HEIGHT)});
        }
        (void)send(viewer.viewerFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (table.cliSock[0] != -1 && vnc_handlePort(engine, 0, &table, PORT_READABLE) == 0) {
            vnc_handlePort(engine, 0, nullptr, PORT_NOTIFY);
            fuzz_dropPair();
        }
        break;
    }
    case 0:
    case 1: {
        // Viewer bytes, then the readable call (twice when much is waiting).
        // The oracle's model no longer knows what the viewer said.
        const size_t length = script.next();
        std::string bytes;
        for (size_t i = 0; i < length && !script.done(); ++i)
            bytes.push_back(static_cast<char>(script.next()));
        viewer.clean = viewer.clean && bytes.empty();
        if (viewer.viewerFd != -1 && !bytes.empty())
            (void)send(viewer.viewerFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (table.cliSock[0] != -1 && vnc_handlePort(engine, 0, &table, PORT_READABLE) == 0) {
            // What the loop does with an answer of 0.
            vnc_handlePort(engine, 0, nullptr, PORT_NOTIFY);
            fuzz_dropPair();
        }
        break;
    }
    case 2:
        if (table.cliSock[0] != -1)
            vnc_handlePort(engine, 0, &table, PORT_TICK);
        break;
    case 3:
        fuzzNow += 100u * script.next() + 50u;  // up to 25 s: past every limit
        break;
    case 4: {
        // The screen changes in a rectangle.
        const int32_t x = script.next() % SRC_WIDTH, y = script.next() % SRC_HEIGHT;
        const int32_t w = 1 + script.next() % SRC_WIDTH, h = 1 + script.next() % SRC_HEIGHT;
        const uint32_t colour = uint32_t{script.next()} * 0x010203u;
        for (int32_t row = y; row < y + h && row < SRC_HEIGHT; ++row)
            for (int32_t col = x; col < x + w && col < SRC_WIDTH; ++col)
                screen[static_cast<size_t>(row) * SRC_WIDTH + col] = colour;
        break;
    }
    case 5: {
        const uint8_t mode = script.next();
        sendMode = static_cast<SendMode>(mode % 4);
        sendPart = 1 + (mode >> 2) * 37;
        break;
    }
    case 6:
        // The loop's call when the socket has room (an error ends the
        // viewer from inside).
        if (table.cliSock[0] != -1)
            vnc_onWritable(table.cliSock[0], POLLOUT, &engine);
        break;
    case 7: {
        const uint8_t how = script.next();
        if ((how & 2) != 0 && newcomer.serverFd != -1) {
            // The waiting newcomer's bytes, then its readable call.
            const size_t length = script.next() % 24;
            std::string bytes;
            for (size_t i = 0; i < length && !script.done(); ++i)
                bytes.push_back(static_cast<char>(script.next()));
            if ((how & 4) != 0)  // the usual handshake instead
                bytes = std::string("RFB 003.008\n\x01\x01", 14);
            if (!bytes.empty())
                (void)send(newcomer.viewerFd, bytes.data(), bytes.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
            const int32_t viewerSock = table.cliSock[0];
            promotedBefore = newcomer.seam.size();
            table.eventSock = newcomer.serverFd;
            if (vnc_handlePort(engine, 0, &table, PORT_NEWCOMER) == 0 &&
                table.sideSock[0][0] == newcomer.serverFd)
                fuzz_dropNewcomer();
            if (newcomer.serverFd != -1 && table.cliSock[0] == newcomer.serverFd) {
                // It became the viewer; the engine had the old one closed.
                FUZZ_CHECK(viewerSock == -1 || fcntl(viewerSock, F_GETFD) == -1 ||
                           viewerSock == newcomer.serverFd);
                if (viewer.viewerFd != -1)
                    close(viewer.viewerFd);
                viewer.reset();
                viewer.clean = false;  // its messages came as raw bytes
                viewer.viewerFd = newcomer.viewerFd;
                seamBytes = newcomer.seam;
                newcomer = Newcomer{};
                promotedThisStep = true;
            }
            break;
        }
        // A newcomer: held beside the viewer (no idle limit) or refused
        // (with one).
        engine.idleLimit = how & 1;
        const int32_t answer = vnc_handlePort(engine, -1, nullptr, PORT_NOTIFY);
        if (answer == VL_NEWCOMER_BESIDE) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
                break;
            fuzz_dropNewcomer();  // a later newcomer replaces the one waiting
            newcomer.serverFd = fds[0];
            newcomer.viewerFd = fds[1];
            table.sideSock[0][0] = fds[0];
            table.eventSock = fds[0];
            if (vnc_handlePort(engine, 0, &table, PORT_NEWCOMER) == 0)
                fuzz_dropNewcomer();
        } else {
            FUZZ_CHECK(answer == 0);  // refused: the viewer stays
        }
        if (table.cliSock[0] == -1)
            fuzz_accept();
        break;
    }
    default:
        // The viewer closes its end.
        if (viewer.viewerFd != -1) {
            close(viewer.viewerFd);
            viewer.viewerFd = -1;
        }
        if (table.cliSock[0] != -1 && vnc_handlePort(engine, 0, &table, PORT_READABLE) == 0) {
            vnc_handlePort(engine, 0, nullptr, PORT_NOTIFY);
        }
        if (table.cliSock[0] == -1) {
            fuzz_dropPair();
            fuzz_accept();
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_start();
    Script script{data, size};
    int32_t steps = 0;
    while (!script.done() && steps++ < 2000) {
        // Where this step's output will start in what the viewer receives.
        size_t before = seamBytes.size() +
                        (clientSession().outBuf.size() - clientSession().outSent);
        promotedThisStep = false;
        fuzz_step(script);
        if (promotedThisStep)
            before = promotedBefore;
        // The engine may have closed the newcomer (its handshake limit).
        if (newcomer.serverFd != -1 && table.sideSock[0][0] != newcomer.serverFd)
            fuzz_dropNewcomer();
        if (newcomer.serverFd != -1)
            fuzz_checkNewcomerSeam();
        // The engine may have dropped the viewer and the pair with it.
        if (table.cliSock[0] == -1 && viewer.viewerFd != -1 &&
            clientSession().connection == nullptr) {
            fuzz_dropPair();
            fuzz_accept();
            continue;
        }
        if (viewer.viewerFd == -1)
            continue;
        viewer.formats.push_back(Snapshot{
            before, clientSession().clientFormat.bpp != 0 ? clientSession().clientFormat.bpp : 32,
            viewer.clean, viewer.zlibListed, viewer.requests.size()});
        viewer.checkHandshake(seamBytes);
        if (viewer.handshakeDone)
            viewer.parseSeam(seamBytes, seamBytes.size());
        FUZZ_CHECK(clientSession().outBuf.size() - clientSession().outSent <=
                   vnc_outputLimit(clientSession()));
    }
    fuzz_finish();
    return 0;
}
