// The RFB port handler: dispatch of the service loop's calls, the close path,
// the handshake (version, security type None, ClientInit, ServerInit) and
// the viewer's messages.
//
// Viewers split and join messages freely across TCP reads, so the handler
// keeps the bytes of an incomplete message in the connection's receive
// buffer and completes it with the next receive.  Messages that can be
// longer than the buffer (a long SetEncodings, the text of ClientCutText)
// are consumed piece by piece with counters in the connection record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"
#include "vnc/vnc_colour_map.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_tight.h"
#include "vnc/vnc_wire.h"

namespace {

constexpr char VNC_VERSION_TEXT[] = "RFB 003.008\n";
constexpr int32_t VNC_VERSION_LENGTH = 12;
constexpr char VNC_VERSION_PREFIX[] = "RFB 00";
constexpr int32_t VNC_VERSION_PREFIX_LENGTH = 6;
constexpr char VNC_DESKTOP_NAME[] = "VL_REMOTE_APP";
constexpr int32_t VNC_DESKTOP_NAME_LENGTH = 13;
constexpr int32_t VNC_SERVER_INIT_LENGTH = 37;

constexpr int32_t VNC_SECURITY_NONE = 1;

// Client-to-server message types and the sizes of their fixed parts.
constexpr uint8_t VNC_MSG_SET_PIXEL_FORMAT = 0;
constexpr uint8_t VNC_MSG_SET_ENCODINGS = 2;
constexpr uint8_t VNC_MSG_UPDATE_REQUEST = 3;
constexpr uint8_t VNC_MSG_KEY_EVENT = 4;
constexpr uint8_t VNC_MSG_POINTER_EVENT = 5;
constexpr uint8_t VNC_MSG_CLIENT_CUT_TEXT = 6;
constexpr int32_t VNC_SET_PIXEL_FORMAT_SIZE = 20;
constexpr int32_t VNC_SET_ENCODINGS_HEADER_SIZE = 4;
constexpr int32_t VNC_ENCODING_SIZE = 4;
constexpr int32_t VNC_UPDATE_REQUEST_SIZE = 10;
constexpr int32_t VNC_KEY_EVENT_SIZE = 8;
constexpr int32_t VNC_POINTER_EVENT_SIZE = 6;
constexpr int32_t VNC_CUT_TEXT_HEADER_SIZE = 8;

// A handler step's result: bytes used, VNC_NEED_MORE when the bytes so far
// are only the start of a message, VNC_END to end the connection.
constexpr int32_t VNC_NEED_MORE = 0;
constexpr int32_t VNC_END = -1;

// Most bytes of a viewer's output that wait unsent in its socket.  The
// kernel then holds little more of an update than this, so the queue
// empties, and the next update is made from the newest picture, only as the
// previous one really leaves; on a slow link a socket buffer of its own
// size would hold seconds of old pictures.
constexpr int32_t VNC_SEND_LOW_WATER = 32 * 1024;

// Updates are written in pieces: without TCP_NODELAY the last piece of each
// waits for the viewer's acknowledgement.  A connection that is not TCP (a
// local stream pair) takes neither setting.
void vnc_tuneViewerSocket(int32_t sock)
{
    int domain = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        (domain != AF_INET && domain != AF_INET6)) {
        return;
    }
    int noDelay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    vl_setSendLowWater(sock, VNC_SEND_LOW_WATER);
}

// Queues a handshake message and writes what the viewer's socket takes now;
// the rest leaves when the loop says the socket has room, so the loop never
// waits on a viewer.  A send that fails logs failLine and gives false: the
// connection then ends.
bool vnc_sendHandshake(VncEngine& e, VncSession& s, const void* bytes, int32_t length,
                       const char* failLine)
{
    if (!vnc_queueOutput(e, s, static_cast<const uint8_t*>(bytes), length)) {
        return false;
    }
    s.handshakeLine = failLine;
    if (vnc_writeQueue(e, s) < 0) {
        vl_log("%s", failLine);
        return false;
    }
    return true;
}

void vnc_freePixelBuffers(VncSession& s)
{
    std::free(s.vFrame);
    std::free(s.sendBuf);
    s.vFrame = nullptr;
    s.sendBuf = nullptr;
    s.fbCapacity = 0;
}

// Takes the viewer's pixel format and allocates the buffers for it.  Returns
// false (with a diagnostic line) when the format cannot be served or the
// buffers cannot be had; the connection must then end.
bool vnc_applyPixelFormat(VncEngine& e, VncSession& s, VncConnection* c,
                          const ClientPixelFormat& format, int32_t sock)
{
    if (format.bpp != 8 && format.bpp != 16 && format.bpp != 32) {
        vl_log("Pixel format of %d bits per pixel not supported\n", format.bpp);
        return false;
    }
    const int64_t frameBytes = static_cast<int64_t>(e.screen.vHeight) * e.screen.vWidth *
                               format.bpp / 8;
    const int32_t sendBytes =
        frameBytes <= INT32_MAX ? vnc_sendBufSize(static_cast<int32_t>(frameBytes)) : 0;
    if (e.screen.vHeight <= 0 || e.screen.vWidth <= 0 || sendBytes <= 0) {
        vl_log("Display of %dx%d cannot be served at %d bits per pixel\n", e.screen.vWidth,
               e.screen.vHeight, format.bpp);
        return false;
    }
    s.clientFormat = format;
    s.fbSize = static_cast<int32_t>(frameBytes);

    // The next check is a full one: every pixel of the new format is
    // translated before any of it is sent.  Buffers made for a format of
    // as many bytes or more serve as they are, so a viewer that keeps
    // changing its format costs no allocation per message.
    // The compared frame is the screen's: the first viewer's format makes
    // it, and it stays for every later one.
    if (e.screen.prevFrame == nullptr) {
        const size_t pixels = static_cast<size_t>(e.screen.vWidth) *
                              static_cast<size_t>(e.screen.vHeight);
        e.screen.prevFrame = static_cast<uint8_t*>(std::calloc(pixels * 4 + 1, 1));
        e.screen.changesUnknown = 1;
    }
    const bool fits = s.vFrame != nullptr && s.sendBuf != nullptr && s.fbSize <= s.fbCapacity;
    if (!fits) {
        vnc_freePixelBuffers(s);
        s.vFrame = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(s.fbSize) + 1, 1));
        s.sendBuf = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(sendBytes), 1));
        s.fbCapacity = s.fbSize;
        // The zlib staging of a viewer that listed zlib grows with the
        // buffers: a new format never turns its encoding to raw.
        if (s.zlibIn != nullptr) {
            std::free(s.zlibIn);
            s.zlibIn = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(s.fbCapacity) + 1));
        }
    }
    s.clientSock = sock;
    if (s.vFrame == nullptr || s.sendBuf == nullptr || e.screen.prevFrame == nullptr) {
        vnc_freePixelBuffers(s);
        vl_log("Out of memory for a %dx%d display of %d bits per pixel\n", e.screen.vWidth,
               e.screen.vHeight, format.bpp);
        return false;
    }
    s.fullRefresh = 1;

    // The colour table serves a 32-bit source only.
    if (e.screen.srcFormat != nullptr && e.screen.srcFormat->bpp == 32 &&
        vnc_matchColourTable(s) == nullptr) {
        vl_log("Out of memory for the colour table\n");
        return false;
    }
    if (e.screen.pointerHandler != nullptr) {
        e.screen.pointerHandler(255, e.screen.srcWidth, e.screen.srcHeight);
    }
    c->formatSet = 1;
    return true;
}

// A viewer that has not sent SetPixelFormat is served in the format that
// ServerInit announced.  The flag lives in the connection record, which each
// viewer gets afresh: clientFormat and zlibIn may still be an earlier
// viewer's.
bool vnc_ensurePixelFormat(VncEngine& e, VncSession& s, VncConnection* c, int32_t sock)
{
    if (c->formatSet) {
        return true;
    }
    const SourcePixelFormat* src = e.screen.srcFormat != nullptr ? e.screen.srcFormat : &format32;
    ClientPixelFormat format{};
    format.bpp = src->bpp;
    format.bigEndian = src->bigEndian;
    format.trueColour = src->trueColour;
    format.depth = src->bpp;
    format.redMax = src->redMax;
    format.greenMax = src->greenMax;
    format.blueMax = src->blueMax;
    format.redShift = src->redShift;
    format.greenShift = src->greenShift;
    format.blueShift = src->blueShift;
    return vnc_applyPixelFormat(e, s, c, format, sock);
}

// The viewer repeats the format it is served in: the buffers fit already,
// and nothing is rebuilt or queued for it.
bool vnc_sameFormat(const VncEngine& e, const VncSession& s, const VncConnection* c,
                    const ClientPixelFormat& format)
{
    return c->formatSet && s.vFrame != nullptr && s.sendBuf != nullptr &&
           e.screen.prevFrame != nullptr &&
           std::memcmp(&s.clientFormat, &format, sizeof format) == 0;
}

// ---- Handshake steps ------------------------------------------------------

// Whether a newcomer finds every place taken: with room for several viewers
// it is then refused before its security is settled, with a reason its
// viewer shows.  With room for one it goes on and replaces the viewer.  The
// keeper always has its place.
bool vnc_houseFull(const VncEngine& e, const VncSession& s)
{
    return !s.keeper && e.maxViewers > 1 && vnc_viewerCount(e, false) >= e.maxViewers;
}

// Refuses a newcomer that finds every place taken, with one line and the
// reason in the failure its protocol version has for it (3.3: security
// type 0; 3.7 and 3.8: an empty list of types), then ends it.
int32_t vnc_refuseFull(VncEngine& e, VncSession& s, const VncConnection* c)
{
    vl_log("Viewer %d refused: %d viewers watch already\n", s.clientSock, e.maxViewers);
    char reason[96];
    const int32_t length = std::snprintf(reason, sizeof reason,
                                         "This screen has %d viewers already, the most it takes",
                                         e.maxViewers);
    uint8_t message[4 + 4 + sizeof reason];
    int32_t at = 0;
    if (c->minorVersion == 3) {
        vnc_write32(message, 0);
        at = 4;
    } else {
        message[0] = 0;
        at = 1;
    }
    vnc_write32(message + at, static_cast<uint32_t>(length));
    std::memcpy(message + at + 4, reason, static_cast<size_t>(length));
    vnc_sendHandshake(e, s, message, at + 4 + length, "VL_VNC_SECURE_SUPPORT failed\n");
    return VNC_END;
}

// Ends another session for the newcomer s, with the line that says why.
void vnc_endForNewcomer(VncEngine& e, VncSession& other, const VncSession& s, bool replaced)
{
    char line[128];
    if (replaced) {
        std::snprintf(line, sizeof line,
                      "Viewer %d replaced by viewer %d, whose handshake is complete\n",
                      other.clientSock, s.clientSock);
    } else {
        std::snprintf(line, sizeof line, "Viewer %d ended: viewer %d asked to watch alone\n",
                      other.clientSock, s.clientSock);
    }
    vnc_endViewer(e, other, nullptr, other.clientSock, line);
}

// The newcomer's ClientInit was read.  The keeper replaces an earlier
// keeper (the receiver's viewer that connects again).  Another viewer ends
// the others of its kind when it asks to watch alone (shared flag 0) or
// when only one may watch (then also those still in their handshake); it
// never ends the keeper.  Past the limit it is refused.  Returns whether it
// counts now.
bool vnc_admitViewer(VncEngine& e, VncSession& s)
{
    int32_t others = 0;
    for (VncSession* o : e.sessions) {
        if (o != &s && vnc_live(*o) && o->counted && o->keeper == s.keeper)
            ++others;
    }
    const bool endOthers = s.keeper || !s.shared || e.maxViewers == 1;
    if (!endOthers && others >= e.maxViewers) {
        vl_log("Viewer %d refused: %d viewers watch already\n", s.clientSock, others);
        return false;
    }
    if (endOthers) {
        // Where one viewer watches (the keeper's place, or a limit of 1),
        // the newcomer takes the place from whoever holds it or is on the
        // way to it; others end only viewers that count.
        const bool onePlace = s.keeper || e.maxViewers == 1;
        for (VncSession* o : e.sessions) {
            if (o != &s && vnc_live(*o) && (o->counted || onePlace) && o->keeper == s.keeper)
                vnc_endForNewcomer(e, *o, s, onePlace);
        }
    }
    s.counted = true;
    // Held beside a client that is gone (it left, or was just ended): it
    // becomes the slot's client.
    ServerPortTable* table = e.table != nullptr ? e.table : pVlServerCleint;
    if (s.clientOfSlot < 0 && table != nullptr && s.portSlot >= 0 && s.portSlot < VL_MAX_PORTS &&
        table->cliSock[s.portSlot] == -1 &&
        vl_promoteBeside(table, s.portSlot, s.clientSock) == s.clientSock) {
        s.clientOfSlot = s.portSlot;
    }
    return true;
}

// The RFB minor version to follow for the viewer's ProtocolVersion: 3 for
// 3.3 (and the 3.5 some viewers announce), 7 for 3.7, 8 for 3.8, for any later
// version and for anything that does not read as 3.x.
int32_t vnc_chooseMinorVersion(const uint8_t* text)
{
    for (int32_t i : {4, 5, 6, 8, 9, 10}) {
        if (text[i] < '0' || text[i] > '9') {
            return 8;
        }
    }
    int32_t major = (text[4] - '0') * 100 + (text[5] - '0') * 10 + (text[6] - '0');
    int32_t minor = (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
    if (major != 3 || minor >= 8) {
        return 8;
    }
    return minor == 7 ? 7 : 3;
}

// Security is settled: the viewer's format and encodings start afresh.
void vnc_securityDone(VncSession& s, VncConnection* c)
{
    c->state = VNC_STATE_CLIENT_INIT;
    c->formatSet = 0;
    std::memset(&s.clientFormat, 0, sizeof s.clientFormat);
    s.useZlib = 0;
}

int32_t vnc_onProtocolVersion(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data,
                              int32_t length)
{
    int32_t compared = length < VNC_VERSION_PREFIX_LENGTH ? length : VNC_VERSION_PREFIX_LENGTH;
    if (std::memcmp(data, VNC_VERSION_PREFIX, static_cast<size_t>(compared)) != 0) {
        vl_log("Error of supported version ...\n");
        return VNC_END;
    }
    if (length < VNC_VERSION_LENGTH) {
        return VNC_NEED_MORE;
    }
    c->minorVersion = vnc_chooseMinorVersion(data);
    if (vnc_houseFull(e, s)) {
        return vnc_refuseFull(e, s, c);
    }
    if (c->minorVersion == 3) {
        // 3.3: the server chooses the type, sent as a 32-bit number.
        static const uint8_t chosenNone[4] = {0, 0, 0, VNC_SECURITY_NONE};
        if (!vnc_sendHandshake(e, s, chosenNone, sizeof chosenNone,
                               "VL_VNC_SECURE_SUPPORT failed\n")) {
            return VNC_END;
        }
        vnc_securityDone(s, c);
    } else {
        static const uint8_t securityTypes[2] = {1, VNC_SECURITY_NONE};
        if (!vnc_sendHandshake(e, s, securityTypes, sizeof securityTypes,
                               "VL_VNC_SECURE_SUPPORT failed\n")) {
            return VNC_END;
        }
        c->state = VNC_STATE_SECURITY;
    }
    return VNC_VERSION_LENGTH;
}

int32_t vnc_onSecurityType(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data)
{
    if (data[0] != VNC_SECURITY_NONE) {
        vl_log("Error of security type ...\n");
        return VNC_END;
    }
    // 3.7 sends no SecurityResult after None; 3.8 does.
    if (c->minorVersion != 7) {
        static const uint8_t securityOk[4] = {0, 0, 0, 0};
        if (!vnc_sendHandshake(e, s, securityOk, sizeof securityOk,
                               "VL_VNC_SECURE_SUPPORT failed\n")) {
            return VNC_END;
        }
    }
    vnc_securityDone(s, c);
    return 1;
}

// ClientInit is one byte, the shared flag.  With it the viewer counts as
// one: it joins those watching, or (see vnc_admitViewer) ends those it may
// end, or is refused.  Bytes after it in the same receive are the viewer's
// first messages (a viewer may send its whole handshake at once); they stay
// in rxBuf for the next step.
int32_t vnc_onClientInit(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data)
{
    s.shared = data[0] != 0;
    if (!vnc_admitViewer(e, s)) {
        return VNC_END;
    }
    uint8_t serverInit[VNC_SERVER_INIT_LENGTH];
    int32_t serverInitLength = vnc_buildServerInit(e, serverInit);
    if (!vnc_sendHandshake(e, s, serverInit, serverInitLength, "Server init msg failed\n")) {
        return VNC_END;
    }
    c->state = VNC_STATE_MESSAGES;
    return 1;
}

// ---- Client messages --------------------------------------------------------

// Colour-map mode: 8 bits per pixel are served through the fixed 3-3-2 map,
// which is queued behind any update still leaving, so that it reaches the
// viewer whole and before any update in the new format.  Other sizes are
// refused.
int32_t vnc_takeColourMapFormat(VncEngine& e, VncSession& s, VncConnection* c,
                                ClientPixelFormat format, int32_t sock)
{
    if (format.bpp != 8) {
        vl_log("Colour-map mode at %d bits per pixel not supported\n", format.bpp);
        return VNC_END;
    }
    vnc_setColourMapLayout(&format);
    if (vnc_sameFormat(e, s, c, format)) {
        return VNC_SET_PIXEL_FORMAT_SIZE;
    }
    if (!vnc_applyPixelFormat(e, s, c, format, sock)) {
        return VNC_END;
    }
    // The map is always the same: one that still waits in the queue serves.
    VncViewer& v = s;
    if (v.colourMapAt != SIZE_MAX && v.colourMapAt >= v.outSent && vnc_outputPending(s)) {
        return VNC_SET_PIXEL_FORMAT_SIZE;
    }
    uint8_t message[VNC_COLOUR_MAP_MESSAGE_SIZE];
    int32_t length = vnc_buildColourMapMessage(message);
    const size_t at = vnc_outputPending(s) ? v.outBuf.size() : 0;
    if (!vnc_queueOutput(e, s, message, length)) {
        return VNC_END;
    }
    s.colourMapAt = at;
    return VNC_SET_PIXEL_FORMAT_SIZE;
}

int32_t vnc_onSetPixelFormat(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data,
                             int32_t sock)
{
    ClientPixelFormat format{};
    format.bpp = data[4];
    format.depth = data[5];
    format.bigEndian = data[6];
    format.trueColour = data[7];
    format.redMax = vnc_read16(data + 8);
    format.greenMax = vnc_read16(data + 10);
    format.blueMax = vnc_read16(data + 12);
    format.redShift = data[14];
    format.greenShift = data[15];
    format.blueShift = data[16];
    if (format.trueColour == 0) {
        return vnc_takeColourMapFormat(e, s, c, format, sock);
    }
    if (vnc_sameFormat(e, s, c, format)) {
        return VNC_SET_PIXEL_FORMAT_SIZE;
    }
    return vnc_applyPixelFormat(e, s, c, format, sock) ? VNC_SET_PIXEL_FORMAT_SIZE : VNC_END;
}

// Encoding 6 listed: zlib with its staging buffer.
bool vnc_takeZlib(VncEngine& e, VncSession& s, VncConnection* c, int32_t sock)
{
    if (!vnc_ensurePixelFormat(e, s, c, sock)) {
        return false;
    }
    if (s.zlibIn == nullptr) {
        // Sized for the buffers, which may serve a larger format later.
        s.zlibIn = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(s.fbCapacity) + 1));
        if (s.zlibIn == nullptr) {
            vl_log("Out of memory for the zlib staging buffer\n");
            return false;
        }
    }
    return true;
}

// One entry of a SetEncodings.  The viewer lists encodings in its order of
// preference: Tight when it lists Tight (among those allowed) before zlib
// and raw; otherwise zlib whenever it lists zlib, and raw when it lists
// neither.  The pseudo-encodings carry its JPEG quality and compression
// levels.
bool vnc_takeEncoding(VncEngine& e, VncSession& s, VncConnection* c, int32_t number, int32_t sock)
{
    VncViewer& v = s;
    if (number >= VNC_TIGHT_QUALITY_FIRST && number <= VNC_TIGHT_QUALITY_FIRST + 9) {
        v.jpegQuality = number - VNC_TIGHT_QUALITY_FIRST;
        return true;
    }
    if (number >= VNC_TIGHT_COMPRESS_FIRST && number <= VNC_TIGHT_COMPRESS_FIRST + 9) {
        v.compressLevel = number - VNC_TIGHT_COMPRESS_FIRST;
        return true;
    }
    if ((number != VNC_ENCODING_ZLIB && number != VNC_ENCODING_TIGHT &&
         number != VNC_ENCODING_RAW) ||
        !vnc_encodingAllowed(number)) {
        return true;
    }
    if (v.pickedEncoding < 0) {
        v.pickedEncoding = number;
    }
    if (number != VNC_ENCODING_ZLIB) {
        return true;
    }
    v.zlibListed = true;
    return vnc_takeZlib(e, s, c, sock);
}

// The whole SetEncodings is read: the chosen encoding starts.  Only this
// list counts: an encoding that an earlier list named and this one does not
// is no longer used (raw always may be).  The encoders' stream state stays
// with the connection, so that a viewer coming back to Tight finds its
// inflaters in step with the server's deflaters, and zlib's one stream
// lasts the whole connection.
bool vnc_encodingsDone(VncEngine& e, VncSession& s, VncConnection* c, int32_t sock)
{
    VncViewer& v = s;
    s.fullRefresh = 1;
    s.useZlib = v.zlibListed ? 1 : 0;
    v.encoding = v.pickedEncoding == VNC_ENCODING_TIGHT ? VNC_ENCODING_TIGHT
                 : v.zlibListed                         ? VNC_ENCODING_ZLIB
                                                        : VNC_ENCODING_RAW;
    v.pickedEncoding = -1;
    v.zlibListed = false;
    if (v.encoding != VNC_ENCODING_TIGHT) {
        // Areas Tight sent with JPEG still get their lossless refresh, in
        // the encoding now in use.
        return true;
    }
    return vnc_ensurePixelFormat(e, s, c, sock) && vncEncoderTight.start(e, s);
}

// Reads the encodings of a SetEncodings that are in the buffer; the rest
// follow in later receives.
int32_t vnc_onEncodings(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data,
                        int32_t length, int32_t sock)
{
    int32_t used = 0;
    while (c->encodingsLeft > 0 && length - used >= VNC_ENCODING_SIZE) {
        const int32_t number = static_cast<int32_t>(vnc_read32(data + used));
        if (!vnc_takeEncoding(e, s, c, number, sock)) {
            return VNC_END;
        }
        used += VNC_ENCODING_SIZE;
        --c->encodingsLeft;
    }
    if (c->encodingsLeft == 0 && !vnc_encodingsDone(e, s, c, sock)) {
        return VNC_END;
    }
    return used;
}

// The request waits for its update (see vnc_noteRequest); a non-incremental
// one is answered once the received bytes are handled.
int32_t vnc_onUpdateRequest(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data,
                            int32_t sock)
{
    if (!vnc_ensurePixelFormat(e, s, c, sock)) {
        return VNC_END;
    }
    s.waitMs = 0;
    s.quietSinceMs = vl_nowMs();
    vnc_noteRequest(e, s, data[1], vnc_read16(data + 2), vnc_read16(data + 4), vnc_read16(data + 6),
                    vnc_read16(data + 8));
    c->state = VNC_STATE_RUNNING;
    return VNC_UPDATE_REQUEST_SIZE;
}

int32_t vnc_onKeyEvent(VncEngine& e, VncSession& s, const uint8_t* data)
{
    s.keyDown = data[1];
    s.keySym = static_cast<int32_t>(vnc_read32(data + 4));
    if (e.screen.keyHandler != nullptr) {
        e.screen.keyHandler(s.keySym, s.keyDown);
    }
    s.waitMs = 0;
    s.quietSinceMs = vl_nowMs();
    return VNC_KEY_EVENT_SIZE;
}

int32_t vnc_onPointerEvent(VncEngine& e, VncSession& s, const uint8_t* data)
{
    s.buttonMask = data[1];
    int32_t x = vnc_read16(data + 2);
    int32_t y = vnc_read16(data + 4);
    // In 64 bits: a position near 65535 times a wide source passes 2^31.
    s.pointerX = e.screen.vWidth > 0
                     ? static_cast<int32_t>(int64_t{x} * e.screen.srcWidth / e.screen.vWidth)
                     : 0;
    s.pointerY = e.screen.vHeight > 0
                     ? static_cast<int32_t>(int64_t{y} * e.screen.srcHeight / e.screen.vHeight)
                     : 0;
    if (e.screen.pointerHandler != nullptr) {
        e.screen.pointerHandler(s.buttonMask, s.pointerX, s.pointerY);
    }
    s.waitMs = 0;
    s.quietSinceMs = vl_nowMs();
    return VNC_POINTER_EVENT_SIZE;
}

int32_t vnc_onCutText(VncConnection* c, const uint8_t* data)
{
    uint32_t textLength = vnc_read32(data + 4);
    if (textLength & 0x80000000u) {
        // The extended-clipboard form; this server never offered it.
        vl_log("ClientCutText of length 0x%08x refused\n", textLength);
        return VNC_END;
    }
    // The text is skipped, never kept, whatever its length.
    c->skipLeft = static_cast<int32_t>(textLength);
    return VNC_CUT_TEXT_HEADER_SIZE;
}

// Handles the message at data, or the next piece of one that spans receives.
int32_t vnc_onClientMessage(VncEngine& e, VncSession& s, VncConnection* c, const uint8_t* data,
                            int32_t length, int32_t sock)
{
    if (c->skipLeft > 0) {
        int32_t skipped = c->skipLeft < length ? c->skipLeft : length;
        c->skipLeft -= skipped;
        return skipped;
    }
    if (c->encodingsLeft > 0) {
        return vnc_onEncodings(e, s, c, data, length, sock);
    }
    switch (data[0]) {
    case VNC_MSG_SET_PIXEL_FORMAT:
        if (length < VNC_SET_PIXEL_FORMAT_SIZE) {
            return VNC_NEED_MORE;
        }
        return vnc_onSetPixelFormat(e, s, c, data, sock);
    case VNC_MSG_SET_ENCODINGS:
        if (length < VNC_SET_ENCODINGS_HEADER_SIZE) {
            return VNC_NEED_MORE;
        }
        c->encodingsLeft = vnc_read16(data + 2);
        // A new list replaces the last one, levels included.
        s.pickedEncoding = -1;
        s.zlibListed = false;
        s.jpegQuality = -1;
        s.compressLevel = -1;
        if (c->encodingsLeft == 0 && !vnc_encodingsDone(e, s, c, sock)) {
            return VNC_END;
        }
        return VNC_SET_ENCODINGS_HEADER_SIZE;
    case VNC_MSG_UPDATE_REQUEST:
        if (length < VNC_UPDATE_REQUEST_SIZE) {
            return VNC_NEED_MORE;
        }
        return vnc_onUpdateRequest(e, s, c, data, sock);
    case VNC_MSG_KEY_EVENT:
        if (length < VNC_KEY_EVENT_SIZE) {
            return VNC_NEED_MORE;
        }
        return vnc_onKeyEvent(e, s, data);
    case VNC_MSG_POINTER_EVENT:
        if (length < VNC_POINTER_EVENT_SIZE) {
            return VNC_NEED_MORE;
        }
        return vnc_onPointerEvent(e, s, data);
    case VNC_MSG_CLIENT_CUT_TEXT:
        if (length < VNC_CUT_TEXT_HEADER_SIZE) {
            return VNC_NEED_MORE;
        }
        return vnc_onCutText(c, data);
    default:
        // The length of an unknown message cannot be known.
        vl_log("Discard the rest of message\n");
        return length;
    }
}

// Works through the received bytes by state.  Bytes of an incomplete
// message stay at the front of rxBuf for the next receive.
int32_t vnc_consume(VncEngine& e, VncSession& s, VncConnection* c, int32_t sock)
{
    int32_t pos = 0;
    while (pos < c->rxLen) {
        const uint8_t* data = c->rxBuf + pos;
        int32_t length = c->rxLen - pos;
        int32_t used;
        switch (c->state) {
        case VNC_STATE_VERSION:
            used = vnc_onProtocolVersion(e, s, c, data, length);
            break;
        case VNC_STATE_SECURITY:
            used = vnc_onSecurityType(e, s, c, data);
            break;
        case VNC_STATE_CLIENT_INIT:
            used = vnc_onClientInit(e, s, c, data);
            break;
        default:
            used = vnc_onClientMessage(e, s, c, data, length, sock);
            break;
        }
        if (used == VNC_END) {
            return 0;
        }
        if (used == VNC_NEED_MORE) {
            break;
        }
        pos += used;
    }
    int32_t kept = c->rxLen - pos;
    if (kept > 0 && pos > 0) {
        std::memmove(c->rxBuf, c->rxBuf + pos, static_cast<size_t>(kept));
    }
    c->rxLen = kept;
    return 1;
}

// ---- The handler's paths ----------------------------------------------------

// The live session of the slot's client, or null.
VncSession* vnc_clientSession(VncEngine& e, int32_t slot)
{
    for (VncSession* s : e.sessions) {
        if (vnc_live(*s) && s->clientOfSlot == slot) {
            return s;
        }
    }
    return nullptr;
}

// Sessions that may still come to count (the keeper's not among them).
int32_t vnc_contenders(const VncEngine& e)
{
    int32_t count = 0;
    for (const VncSession* s : e.sessions) {
        if (vnc_live(*s) && !s->keeper) {
            ++count;
        }
    }
    return count;
}

int32_t vnc_onClose(VncEngine& e, int32_t slot)
{
    if (slot == -1 && pVlServerCleint != nullptr) {
        // The replace question of a running loop.  With an idle limit a
        // newcomer is refused while every place is taken; otherwise it goes
        // through its handshake beside the others and ends nobody before
        // its ClientInit.
        if (e.idleLimit != 0 && vnc_contenders(e) >= e.maxViewers) {
            return 0;
        }
        return VL_NEWCOMER_BESIDE;
    }
    if (slot == -1) {
        // The port was closed: the network layer closes every socket.  The
        // compared frame goes with the viewers.
        for (VncSession* s : e.sessions) {
            vnc_endViewer(e, *s, nullptr, -1, nullptr);
        }
        vnc_releaseBuffers(e);
        return 1;
    }
    // The slot's client is about to be closed by the network layer.
    if (VncSession* s = vnc_clientSession(e, slot)) {
        vnc_endViewer(e, *s, nullptr, -1, nullptr);
    }
    return 1;
}

// A connection was accepted (the slot's client, or one held beside it): its
// session starts with the version text.  Returns 0 when it cannot start
// (the network layer then closes it).
int32_t vnc_startSession(VncEngine& e, int32_t sock, int32_t slot, bool client)
{
    VncSession* made = vnc_addSession(e, sock);
    if (made == nullptr) {
        vl_log("Viewer %d refused: no room for another connection\n", sock);
        return 0;
    }
    VncSession& s = *made;
    s.portSlot = slot;
    s.clientOfSlot = client ? slot : -1;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET) {
        s.peerAddress = ntohl(peer.sin_addr.s_addr);
    }
    s.keeper = e.keeperAddress != 0 && s.peerAddress == e.keeperAddress;
    vnc_tuneViewerSocket(sock);
    s.connectedMs = vl_nowMs();
    s.lastHeardMs = s.connectedMs;
    s.fullRefresh = 1;
    if (!vnc_sendHandshake(e, s, VNC_VERSION_TEXT, VNC_VERSION_LENGTH, "VL_VNC_VERSION failed\n")) {
        // The socket failed at once: this connection cannot start.
        vnc_endViewer(e, s, nullptr, -1, nullptr);
        return 0;
    }
    s.connection->state = VNC_STATE_VERSION;
    return 1;
}

// The session's socket is readable.  Returns 0 when the connection must end
// (the caller ends the session and the network layer closes the socket).
int32_t vnc_onReadable(VncEngine& e, VncSession& s)
{
    s.lastHeardMs = vl_nowMs();
    const int32_t sock = s.clientSock;
    VncConnection* c = s.connection;
    // Reads what the socket holds, up to a budget per pass so that one
    // viewer cannot keep the loop to itself.
    int32_t budget = VNC_READ_BUDGET;
    while (budget > 0) {
        // rxLen holds the kept start of an incomplete message (under 20 bytes).
        int32_t room = VNC_RX_BUF_SIZE - c->rxLen;
        ssize_t received = recv(sock, c->rxBuf + c->rxLen, static_cast<size_t>(room), 0);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            vl_log("recv() failed\n");
            return 0;
        }
        if (received == 0) {
            // The viewer closed the connection.
            if (!s.counted && vnc_viewerCount(e, true) > 0) {
                char line[128];
                std::snprintf(line, sizeof line,
                              "Viewer %d left before its handshake was complete; nobody ended\n",
                              sock);
                vnc_endViewer(e, s, nullptr, sock, line);
            } else {
                vnc_endViewer(e, s, nullptr, sock, nullptr);
            }
            return 1;
        }
        budget -= static_cast<int32_t>(received);
        c->rxLen += static_cast<int32_t>(received);
        if (vnc_consume(e, s, c, sock) == 0) {
            return 0;
        }
        if (!vnc_live(s)) {
            return 1;  // the viewer was let go while its messages were handled
        }
        if (received < room) {
            break;  // the socket had no more
        }
    }
    // A message queued while the bytes were handled (the colour map) goes
    // out now, as far as the socket takes it.
    if (vnc_outputPending(s) && vnc_flushOutput(e, s) < 0) {
        return 1;  // the viewer is gone; its slot is clear
    }
    // A request may have come in: with change reports it is answered now;
    // without them a non-incremental one is (the band scan serves the
    // others on its ticks).
    if (c->state == VNC_STATE_RUNNING) {
        if (e.screen.takeChanges != nullptr) {
            vnc_serviceUpdate(e);
        } else {
            vnc_answerWholeRequest(e, s);
        }
    }
    return 1;
}

// A readable connection of the slot: the session reads, and one whose
// connection must end is ended here.
int32_t vnc_serveReadable(VncEngine& e, VncSession& s)
{
    if (vnc_onReadable(e, s) != 0) {
        return 1;
    }
    vnc_endViewer(e, s, nullptr, -1, nullptr);  // the network layer closes the socket
    return 0;
}

// The tick: every session's time limits and stalled output, the band
// scan's pacing of each viewer, and the report tick of the screen.
int32_t vnc_onTick(VncEngine& e, ServerPortTable* table)
{
    // A copy: a session may end others (never add any) on the way.
    const std::vector<VncSession*> sessions = e.sessions;
    e.screen.inTick = true;
    e.screen.tickComparedWhole = false;
    for (VncSession* sp : sessions) {
        VncSession& s = *sp;
        if (!vnc_live(s) || vnc_checkTimeLimits(e, s, table) || vnc_checkStall(e, s)) {
            continue;
        }
        if (s.connection->state == VNC_STATE_RUNNING && e.screen.takeChanges == nullptr) {
            vnc_tick(e, s, table);
        }
    }
    e.screen.inTick = false;
    if (e.screen.takeChanges != nullptr) {
        vnc_reportTick(e, table);
    }
    return 1;
}

}  // namespace

int32_t vnc_checkTimeLimits(VncEngine& e, VncSession& s, ServerPortTable* table)
{
    VncConnection* c = s.connection;
    if (c == nullptr || s.clientSock < 0) {
        return 0;
    }
    const uint32_t now = vl_nowMs();
    if (c->state >= VNC_STATE_VERSION && c->state <= VNC_STATE_CLIENT_INIT) {
        const uint32_t waited = now - s.connectedMs;
        if (waited < static_cast<uint32_t>(VNC_HANDSHAKE_LIMIT_MS)) {
            return 0;
        }
        char line[96];
        std::snprintf(line, sizeof line, "Viewer %d dropped: no handshake within %u ms\n",
                      s.clientSock, waited);
        vnc_endViewer(e, s, table, s.clientSock, line);
        return 1;
    }
    const uint32_t silent = now - s.lastHeardMs;
    if (c->state >= VNC_STATE_MESSAGES && e.idleLimitMs > 0 && int64_t{silent} >= e.idleLimitMs) {
        char line[96];
        std::snprintf(line, sizeof line, "Viewer %d dropped: idle for %u ms\n", s.clientSock,
                      silent);
        vnc_endViewer(e, s, table, s.clientSock, line);
        return 1;
    }
    return 0;
}

int32_t vnc_buildServerInit(const VncEngine& e, uint8_t* buffer)
{
    const SourcePixelFormat* f = e.screen.srcFormat != nullptr ? e.screen.srcFormat : &format32;
    vnc_write16(buffer + 0, static_cast<uint32_t>(e.screen.vWidth));
    vnc_write16(buffer + 2, static_cast<uint32_t>(e.screen.vHeight));
    buffer[4] = static_cast<uint8_t>(f->bpp);
    buffer[5] = static_cast<uint8_t>(f->bpp);
    buffer[6] = static_cast<uint8_t>(f->bigEndian);
    buffer[7] = static_cast<uint8_t>(f->trueColour);
    vnc_write16(buffer + 8, static_cast<uint32_t>(f->redMax));
    vnc_write16(buffer + 10, static_cast<uint32_t>(f->greenMax));
    vnc_write16(buffer + 12, static_cast<uint32_t>(f->blueMax));
    buffer[14] = static_cast<uint8_t>(f->redShift);
    buffer[15] = static_cast<uint8_t>(f->greenShift);
    buffer[16] = static_cast<uint8_t>(f->blueShift);
    buffer[17] = 0;
    buffer[18] = 0;
    buffer[19] = 0;
    vnc_write32(buffer + 20, VNC_DESKTOP_NAME_LENGTH);
    std::memcpy(buffer + 24, VNC_DESKTOP_NAME, VNC_DESKTOP_NAME_LENGTH);
    return VNC_SERVER_INIT_LENGTH;
}

namespace {

int32_t vnc_dispatch(VncEngine& e, int32_t slot, ServerPortTable* table, PortEvent event)
{
    if (table == nullptr) {
        return vnc_onClose(e, slot);
    }
    if (slot < 0 || slot >= VL_MAX_PORTS) {
        return 0;
    }
    switch (event) {
    case PORT_READABLE: {
        VncSession* s = vnc_clientSession(e, slot);
        return s != nullptr ? vnc_serveReadable(e, *s) : 0;
    }
    case PORT_NEWCOMER: {
        // A connection held beside the slot's client: accepted just now
        // (no session knows it yet), or readable.
        const int32_t sock = table->eventSock;
        if (sock < 0 || !vl_holdsBeside(table, slot, sock)) {
            return 0;
        }
        VncSession* s = vnc_sessionFor(e, sock);
        return s != nullptr ? vnc_serveReadable(e, *s) : vnc_startSession(e, sock, slot, false);
    }
    case PORT_TICK:
        return vnc_onTick(e, table);
    default: {
        // The notice before the accept (no client yet), and the one after.
        const int32_t sock = table->cliSock[slot];
        if (sock == -1 || vnc_sessionFor(e, sock) != nullptr) {
            return 1;
        }
        if (vnc_startSession(e, sock, slot, true) == 0) {
            vl_closeClient(table, sock);
            return 0;
        }
        return 1;
    }
    }
}

}  // namespace

int32_t vnc_handlePort(VncEngine& e, int32_t slot, ServerPortTable* table, PortEvent event)
{
    if (table != nullptr) {
        e.table = table;
    }
    const int32_t answer = vnc_dispatch(e, slot, table, event);
    vnc_reapSessions(e);
    return answer;
}

void vnc_onWritable(int32_t fd, int16_t /*events*/, void* context)
{
    VncEngine& e = *static_cast<VncEngine*>(context);
    VncSession* found = vnc_sessionFor(e, fd);
    if (found == nullptr) {
        return;
    }
    VncSession& s = *found;
    if (vnc_flushOutput(e, s) == 1 && s.connection->state == VNC_STATE_RUNNING) {
        // Marks kept while the update left, and (with change reports) a
        // request that came meanwhile, are served now.
        if (e.screen.takeChanges != nullptr) {
            vnc_serviceUpdate(e);
        } else if (s.requestWhole) {
            vnc_answerWholeRequest(e, s);
        } else if (vnc_changesWait(s)) {
            vnc_sendUpdate(e, s, 1);
        }
    }
    vnc_reapSessions(e);
}

int32_t vnc_portHandler(int32_t slot, ServerPortTable* table, PortEvent event)
{
    return vnc_handlePort(vncEngine, slot, table, event);
}
