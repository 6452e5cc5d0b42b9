// The RFB engine's state: the VncEngine record (the process serves
// vncEngine; every operation takes the engine it works on), made of the
// screen (VncScreen: source, change reports, compared frame) and a session
// per connection (VncSession: its protocol state, format, encodings,
// request, marks and output queue), and the operations shared by the
// engine's parts (handshake and messages, pacing, frame check, update
// encoder).  An operation on one viewer takes the session it serves.
//
// Time inside the engine is the service loop's millisecond clock
// (vl_nowMs): the pacing, idle, stall, handshake and refresh limits are
// deadlines of each session, which the loop's PORT_TICK (at least
// VNC_TICK_MS apart) and the engine's deadline callback look at.
// Everything runs on the service loop's thread; nothing here is locked.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "capture/capture_changes.h"
#include "net/vl_net.h"
#include "vnc/vnc_burst.h"
#include "vnc/vnc_deflate_parallel.h"
#include "vnc/vnc_lossy.h"
#include "vnc/vnc_rect.h"

struct VncTightState;
struct VncFrameSource;

// Layout of the pixels that grabFrame returns.
struct SourcePixelFormat {
    int32_t bpp;
    int32_t bigEndian;
    int32_t trueColour;
    int32_t redMax;
    int32_t greenMax;
    int32_t blueMax;
    int32_t redShift;
    int32_t greenShift;
    int32_t blueShift;
};

extern const SourcePixelFormat format32;
extern const SourcePixelFormat format16;

// The viewer's pixel format as last received in SetPixelFormat, each wire
// value widened.  depth stands fourth here although it is second on the wire.
struct ClientPixelFormat {
    int32_t bpp;
    int32_t bigEndian;
    int32_t trueColour;
    int32_t depth;
    int32_t redMax;
    int32_t greenMax;
    int32_t blueMax;
    int32_t redShift;
    int32_t greenShift;
    int32_t blueShift;
};

constexpr int32_t VNC_RX_BUF_SIZE = 1024;
// The service loop's tick: PORT_TICK comes at least this far apart.
constexpr int32_t VNC_TICK_MS = 50;
constexpr int32_t VNC_BAND_ROWS = 50;
// Bands of the classic layout; displays taller than 2000 rows get one band
// per 50 rows (see vnc_setDisplay).
constexpr int32_t VNC_MIN_BANDS = 40;
// Columns per column mark of a band: the frame check marks which 16-column
// tiles of a band changed, so that an update carries only those columns.
constexpr int32_t VNC_TILE_COLUMNS = 16;
// Least time between two updates when the screen source reports its
// changes.  A screen that changes all the time is paced by the burst gate
// (an update at most 16 ms after the first report of a burst that never
// pauses); this keeps reports that come just apart enough to count as
// bursts of their own from spinning the loop, while a pointer that moves
// every 10 ms still gets an update for each move.
constexpr int32_t VNC_MIN_UPDATE_INTERVAL_MS = 4;
// A viewer that takes no byte of a queued update for this long is dropped.
constexpr int32_t VNC_STALL_LIMIT_MS = 10000;
// A connection that has not finished its handshake (ServerInit sent) this
// long after it was accepted is closed.
constexpr int32_t VNC_HANDSHAKE_LIMIT_MS = 10000;
// Most bytes read from the viewer in one pass of the loop.
constexpr int32_t VNC_READ_BUDGET = 64 * 1024;
// Most bytes one viewer may have queued and not yet taken: a viewer that
// would pass it is dropped.  At least this much, and more for displays whose
// one update can be larger (see vnc_outputLimit).
constexpr size_t VNC_OUTPUT_LIMIT = size_t{32} << 20;
// A queue that has emptied keeps the memory of one whole update of the
// display (at least this much), so that a stream of large updates does not
// allocate anew for each; what a burst grew beyond that is given back.
constexpr size_t VNC_OUTPUT_KEEP = size_t{4} << 20;

// The part of a viewer's session that its updates work with: the output
// queue, the request and held changes that wait for an update, the clocks
// of its time limits and the encoders' stream state.
struct VncViewer {
    // The bytes queued for the viewer's socket and how far they have gone.
    // No new update is made until the queue has emptied.
    std::vector<uint8_t> outBuf;
    size_t outSent = 0;
    uint32_t outProgressMs = 0;  // when the socket last took a byte of it
    // Where in outBuf a colour map waits (SIZE_MAX: none waits), so that a
    // viewer repeating its format never queues a second one.
    size_t colourMapAt = SIZE_MAX;
    // The loop watches clientSock for room to write (vnc_onWritable).
    bool roomWatched = false;
    // While a handshake message waits in the queue: the line a failed send
    // logs (the message's own), instead of the update's.
    const char* handshakeLine = nullptr;

    // Change reports.  With a source that reports its changes, updates go
    // out as soon as a change is known and the viewer has a request
    // outstanding; the band scan is left to a periodic whole check.
    int32_t requestPending = 0;  // a FramebufferUpdateRequest waits for its update
    // The area the waiting requests asked for (display coordinates, clipped
    // to the display; the box around them when several wait), and whether
    // one of them was non-incremental: that area then goes out whole,
    // changed or not.  An update carries nothing outside the area; the
    // changes there are held, as exact rectangles, for a later request.
    VncRect requestArea{};
    bool requestWhole = false;
    std::vector<VncRect> heldChanges;
    uint32_t lastUpdateMs = 0;  // when the last update was queued

    // Time limits, on the service loop's monotonic clock: the idle limit
    // against the last byte heard from the viewer, and the handshake limit
    // against the moment the version was sent.
    uint32_t lastHeardMs = 0;
    uint32_t connectedMs = 0;

    // The deflate level and strategy the zlib stream uses now, and whether
    // the last large rectangle compressed to more than half.
    int32_t zlibLevel = 0;
    int32_t zlibStrategy = 0;
    int32_t zlibPoorRatio = 0;
    // The zlib stream of the connection (set up while zlibReady is set).
    VncDeflateStream deflate{};

    // The encoding the viewer's last SetEncodings chose among those it
    // listed (Tight when listed before zlib and raw, else zlib when listed,
    // else raw; 0 before any list), the levels it sent (-1: none), and the
    // Tight encoder's state.
    int32_t encoding = 0;
    int32_t pickedEncoding = -1;  // while a SetEncodings is being read
    bool zlibListed = false;      // while a SetEncodings is being read
    int32_t jpegQuality = -1;
    int32_t compressLevel = -1;
    VncTightState* tight = nullptr;
    // Areas last sent lossily (with JPEG, or reduced) and when: each is sent
    // again losslessly once it has stood still for VNC_LOSSLESS_REFRESH_MS.
    struct JpegArea {
        int32_t x, y, width, height;
        uint32_t sentMs;
    };
    std::vector<JpegArea> jpegAreas;
    // Areas in motion sent reduced while the link cannot carry them exact
    // (zlib and raw); they join jpegAreas for their lossless refresh.
    VncLossy lossy;
};

// Protocol states of a connection, in the order a viewer goes through them.
enum VncState : int32_t {
    VNC_STATE_ACCEPTED = 0,     // accepted; the version text is not yet sent
    VNC_STATE_VERSION = 1,      // waiting for the viewer's ProtocolVersion
    VNC_STATE_SECURITY = 2,     // waiting for the viewer's security type
    VNC_STATE_CLIENT_INIT = 3,  // waiting for ClientInit
    VNC_STATE_MESSAGES = 4,     // ServerInit sent; the viewer's messages are read
    VNC_STATE_RUNNING = 5,      // a FramebufferUpdateRequest came: updates are sent
};

// A session's protocol state and receive buffer.  One heap block,
// zero-filled when made; freed when the session ends.
struct VncConnection {
    int32_t state;                   // protocol state, a VncState
    int32_t rxLen;                   // bytes of data in rxBuf
    uint8_t rxBuf[VNC_RX_BUF_SIZE];  // receive buffer
    // Framing of the viewer's byte stream across receives.
    int32_t minorVersion;   // RFB 3.x the viewer chose: 3, 7 or 8
    int32_t skipLeft;       // bytes of a ClientCutText text still to skip
    int32_t encodingsLeft;  // entries of a SetEncodings still to read
    int32_t formatSet;      // this viewer's pixel format is in clientFormat
};

using VncKeyHandler = void (*)(int32_t keySym, int32_t down);
using VncPointerHandler = void (*)(int32_t buttonMask, int32_t x, int32_t y);
// Returns the source frame with at least the area x, y, width, height
// brought up to date (the whole frame when the area is all of it); context
// is the one given with the callback.
using VncGrabFrame = uint8_t* (*)(void* context, int32_t x, int32_t y, int32_t width,
                                  int32_t height);
// Moves the source's change reports since the last call into out (source
// coordinates).  Returns 1, or 0 when the source cannot report changes.
using VncTakeChanges = int32_t (*)(void* context, CaptureChanges* out);

// What belongs to the screen, however many viewers watch it: the frame
// source and its change reports, the compared frame, the size of the served
// display (the pan/scale window of the source) and the input handlers the
// viewers' events go to.
struct VncScreen {
    int32_t srcHeight;
    int32_t srcWidth;
    int32_t vHeight;
    int32_t vWidth;
    const SourcePixelFormat* srcFormat;
    VncGrabFrame grabFrame;
    void* grabContext;   // handed to grabFrame
    uint8_t* srcFrame;   // not owned: belongs to the frame source
    uint8_t* prevFrame;  // vWidth x vHeight x 4 bytes
    VncKeyHandler keyHandler;
    VncPointerHandler pointerHandler;
    // The screen source's change reports (null: the band scan finds the
    // changes).
    VncTakeChanges takeChanges;
    void* changesContext;  // handed to takeChanges
    // The frame source whose change descriptor the loop watches for the
    // engine (null: none is watched), and that descriptor.
    const VncFrameSource* changeSource;
    int32_t changeFd;
    // The gate that gathers a burst of change reports, so that a picture
    // drawn in pieces leaves in one update, and the microsecond clock it
    // runs on (the loop's millisecond clock, widened so that it never wraps).
    VncBurst burst;
    uint32_t burstClockMs;
    int64_t burstClockUs;
    // Change reports not yet compared (source coordinates), whether the
    // whole frame must be compared at the next check, and when the whole
    // frame was last compared while reports drive the updates.
    CaptureChanges pending;
    int32_t changesUnknown;
    uint32_t lastWholeCheckMs;
    // What the check in progress found changed, in the marks' layout (see
    // VncSession); handed to every session once the compare is done.
    std::vector<uint8_t> checkBands;
    std::vector<uint8_t> checkTiles;
    int32_t tileColumns;
    std::vector<int32_t> checkFirstRow;
    std::vector<int32_t> checkLastRow;
    // While a tick paces the viewers' checks (no change reports): whether
    // one of them has read and compared the whole frame in this tick, which
    // then serves the others' whole checks of the same tick.
    bool inTick;
    bool tickComparedWhole;
};

// What belongs to one viewer: its connection (protocol state and receive
// buffer), its pixel format with the translated frame and the buffers an
// update is made in, its marks of what changed since its last update, its
// input state, and (the VncViewer part) its output queue, request, clocks
// and encoder streams.  Made when its connection is accepted, freed after
// it ends (vnc_reapSessions).
struct VncSession : VncViewer {
    int32_t clientSock = -1;
    VncConnection* connection = nullptr;  // null once the session has ended
    uint8_t* sendBuf = nullptr;           // outgoing FramebufferUpdate
    uint8_t* vFrame = nullptr;  // the virtual display in the viewer's format; fbSize bytes
    int32_t fbSize = 0;
    int32_t fbCapacity = 0;  // the fbSize that vFrame and sendBuf were made for
    ClientPixelFormat clientFormat{};
    int32_t useZlib = 0;  // the viewer's last SetEncodings listed zlib
    int32_t zlibReady = 0;
    uint8_t* zlibIn = nullptr;  // staging for one rectangle before compression; fbSize bytes
    // The next check translates the whole compared frame into vFrame and
    // marks all of it for this viewer (a new viewer, format or list).
    int32_t fullRefresh = 0;
    int32_t scanBand = -1;  // next band of the progressive scan; -1 = whole frame
    int32_t changeCount = 0;
    int32_t savedFormat[7] = {};
    int32_t* colourTable = nullptr;  // 768 entries (red, blue, green blocks of 256)
    // Pacing of the frame checks without change reports: the last check,
    // the wait after it (0: check at the next tick) and since when the
    // checks found the screen quiet.  The next check is due VNC_TICK_MS +
    // waitMs after the last one.
    uint32_t lastCheckMs = 0;
    int32_t waitMs = 0;
    uint32_t quietSinceMs = 0;
    int32_t keyDown = 0;
    int32_t keySym = 0;
    int32_t buttonMask = 0;
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    // One mark per band of 50 virtual rows: non-zero = changed since the
    // last update.  Sized like the screen's (see vnc_sizeMarks): 40 bands,
    // or one per 50 rows for taller displays.
    std::vector<uint8_t> dirtyBands;
    // Where in a marked band the changes are: a mark per 16-column tile
    // (tileColumns per band, band after band) and the first and last changed
    // row.  A marked band without tile marks or rows (-1) counts as changed
    // across its whole width and height.
    std::vector<uint8_t> dirtyTiles;
    int32_t tileColumns = 0;
    std::vector<int32_t> bandFirstRow;
    std::vector<int32_t> bandLastRow;

    // Who the viewer is: its IPv4 address (0 when it came another way, a
    // browser through the web port), whether it is the keeper (the mirror's
    // receiver: no viewer of another address ends it), and the shared flag
    // of its ClientInit.
    uint32_t peerAddress = 0;
    bool keeper = false;
    bool shared = true;
    // Whether its ClientInit was read: only then does it count as a viewer
    // (and may it end others).
    bool counted = false;
    // The port slot the connection came to, and the slot whose client it is
    // (-1: one held beside the slot's client).  One held beside that counts
    // once the client is gone becomes the slot's client.
    int32_t portSlot = -1;
    int32_t clientOfSlot = -1;
};
// Most viewers an engine serves at once (--viewers), and most connections
// it keeps, counting those still in their handshake.
constexpr int32_t VNC_MAX_VIEWERS = 16;
constexpr int32_t VNC_MAX_SESSIONS = VNC_MAX_VIEWERS + 4;

// The engine: the screen, a session per connection (in their handshake or
// watching), and the settings of the options.  A session that ends is
// marked (connection null, socket closed) at once and freed after the call
// of the loop that ended it (vnc_reapSessions), so a reference to it stays
// good to the end of that call.
struct VncEngine {
    VncScreen screen{};
    std::vector<VncSession*> sessions;
    // Viewers that may watch at once, besides the keeper; a newcomer past
    // it is refused, except with 1, where the newcomer replaces the viewer.
    int32_t maxViewers = 1;
    // The keeper's address (0: none): a viewer from it is never ended by
    // one of another address, and counts against no limit.
    uint32_t keeperAddress = 0;
    // The poll interval of -p in milliseconds, whole ticks of at least one.
    int32_t pollMs = 0;
    // The idle limit of -w in ticks of 50 ms (0: none); a limit makes a
    // newcomer be refused while the viewers' places are taken.
    int32_t idleLimit = 0;
    // The idle limit in milliseconds (0 = none).
    int64_t idleLimitMs = 0;
    // The port table the sessions' sockets are held in, as the last call of
    // the loop named it (null: the process's).
    ServerPortTable* table = nullptr;
};

// How many viewers may watch at once (clamped to 1..VNC_MAX_VIEWERS), and
// the keeper's IPv4 address (host byte order; 0: none).
void vnc_setViewerLimit(VncEngine& e, int32_t maxViewers);
void vnc_setKeeper(VncEngine& e, uint32_t keeperAddress);
// Makes a session for the connection sock (not yet in its handshake).
// Returns null when VNC_MAX_SESSIONS are kept already or memory ran out.
VncSession* vnc_addSession(VncEngine& e, int32_t sock);
// The live session of sock, or null.
VncSession* vnc_sessionFor(VncEngine& e, int32_t sock);
// Frees the sessions that ended (see VncEngine).
void vnc_reapSessions(VncEngine& e);
// Viewers counted (ClientInit read, not ended), the keeper's not among them
// when withKeeper is false.
int32_t vnc_viewerCount(const VncEngine& e, bool withKeeper);
// Whether the session has not ended.
inline bool vnc_live(const VncSession& s) { return s.connection != nullptr; }

// Whether any band is marked.
inline bool vnc_anyMarks(const VncSession& s)
{
    for (uint8_t mark : s.dirtyBands) {
        if (mark != 0)
            return true;
    }
    return false;
}

// Whether changes wait to be sent: marked bands, or changes an update for a
// smaller area held back.
inline bool vnc_changesWait(const VncSession& s)
{
    return vnc_anyMarks(s) || !s.heldChanges.empty();
}

// The engine record of the process.  Only the entry points read it: the
// port handler, the server's start-up and shutdown (vnc/vnc_server.h); the
// callbacks the engine hands the loop carry the engine as their context.
// Everything below them takes the engine as its first argument, so that
// tests can build engines of their own.
extern VncEngine vncEngine;

// Puts e back to the state of a process that has just started: ends the
// sessions it still has (the sockets are left to their owner), frees every
// buffer and stream, and clears the record.
void vnc_resetEngine(VncEngine& e);

// Configuration at start-up and release at restart.
void vnc_setDisplay(VncEngine& e, int32_t srcHeight, int32_t srcWidth, int32_t srcBpp,
                    int32_t vHeight, int32_t vWidth);
void vnc_setHandlers(VncEngine& e, VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, void* grabContext, int32_t pollMs,
                     int32_t idleMinutes);
void vnc_releaseBuffers(VncEngine& e);

// Frame check.  The screen's part, done once however many viewers watch:
// sample the source at the virtual size, compare with the compared frame
// (prevFrame) and keep the changed samples there.  Then each session's
// part: the changed tiles are translated from prevFrame into its vFrame by
// its clientFormat (maxima, shifts, byte order; 8, 16 or 32 bits; a viewer
// in the source's own layout gets the samples as they are) and marked for
// its next update.  vnc_checkFrame compares the rows of s's scan (the whole
// frame, or its next band); with force, or s's fullRefresh, the whole frame,
// after which all of prevFrame is translated into s's vFrame and marked for
// s.  Within one tick (the band scan's pacing of the viewers) one read and
// compare of the whole frame serves every viewer's whole check.  For a
// 32-bit source the translation uses the session's colourTable,
// which is rebuilt (and recorded in savedFormat) when it is missing or was
// built for another format.  A session with a pixel size other than 8, 16
// or 32 bits, or without vFrame, gets nothing; without prevFrame or a source
// frame nothing is compared.  Returns force.
int32_t vnc_checkFrame(VncEngine& e, VncSession& s, int32_t force);
// The bits of a pixel of format f (8, 16 or 32 bits; else 0) that none of
// its colour channels uses.  The frame check sends them as 1s: viewers that
// read the unused fourth byte of a 32-bit pixel as alpha would otherwise
// show a transparent picture.
uint32_t vnc_unusedBits(const ClientPixelFormat& f);
// A new table (malloc'd, 768 entries) for format, or null.
int32_t* vnc_buildColourTable(const ClientPixelFormat& format);
// Makes s's colourTable fit its clientFormat: when it is missing or savedFormat shows
// it was built for other values, records the values and builds it anew.
// Returns the table, or null when it cannot be had.
const int32_t* vnc_matchColourTable(VncSession& s);

// The rows [first, end) of a frame check and the scan position after it.
// scanBand -1: the whole frame, and it stays -1.  Band k: rows 50k to
// 50k + 49 (band 0 when 50k is past the last row), scanBand moving on to the
// next band, or to -1 after the band that reaches the last row.
inline void vnc_scanRows(int32_t* scanBand, int32_t vHeight, int32_t* first, int32_t* end)
{
    *first = 0;
    *end = vHeight;
    if (*scanBand == -1)
        return;
    *first = VNC_BAND_ROWS * *scanBand;
    if (*first < vHeight) {
        *scanBand += 1;
    } else {
        *first = 0;
        *scanBand = 1;
    }
    *end = *first + VNC_BAND_ROWS;
    if (*end >= vHeight) {
        *end = vHeight;
        *scanBand = -1;
    }
}

// Compares the virtual area [x0, x1) x [y0, y1) of the source frame as it
// stands (no grab) with the previous check, like vnc_checkFrame over rows,
// and hands what changed to every session.  Returns whether any sample
// changed.
int32_t vnc_checkArea(VncEngine& e, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Clears every band mark with its tiles and rows.
void vnc_clearMarks(VncSession& s);
// Sizes s's marks for the screen's display, all clear.
void vnc_sizeMarks(const VncEngine& e, VncSession& s);
// A FramebufferUpdateRequest for x, y, width, height (clipped to the
// display) joins the waiting request; incremental 0 asks for the whole area.
void vnc_noteRequest(VncEngine& e, VncSession& s, int32_t incremental, int32_t x, int32_t y,
                     int32_t width, int32_t height);
// Answers a waiting non-incremental request of a viewer whose changes the
// band scan finds: compares the whole frame and sends the update now.
void vnc_answerWholeRequest(VncEngine& e, VncSession& s);

// Change reports.  vnc_setChangeSource switches them on (null: off, the
// band scan finds changes).  vnc_serviceUpdate takes the source's reports,
// compares what they name once when any viewer can take an update, and
// sends each such viewer what changed for it; the source's descriptor, the
// engine's deadline, an emptied output queue and a request that came all
// call it.
void vnc_setChangeSource(VncEngine& e, VncTakeChanges takeChanges, void* context);
// Has the loop wake on source's change descriptor, with the source's
// reports as the change source, where the source gives a descriptor;
// otherwise (and after vnc_stopChangeReports) the band scan finds changes.
// A source that loses its descriptor (an X connection that broke) is left
// for the band scan with one line.
void vnc_startChangeReports(VncEngine& e, const VncFrameSource* source);
void vnc_stopChangeReports(VncEngine& e);
void vnc_serviceUpdate(VncEngine& e);
// The loop's clock in microseconds, widened to 64 bits so that it never
// wraps (the burst gate and the viewers' throughput run on it).
int64_t vnc_clockUs(VncEngine& e);

// Update encoder.  The update is made whole into outBuf and written as the
// viewer's socket takes it (vnc_flushOutput, and again when the loop says
// the socket has room); while one is leaving, vnc_sendUpdate keeps the
// marks for the next.  An update answers the waiting request and nothing
// else: without one nothing is sent; the rectangles are the marked changes
// inside the requested area (the whole area for a non-incremental request)
// and the due lossless refreshes there; changes outside it are held for a
// later request.
void vnc_sendUpdate(VncEngine& e, VncSession& s, int32_t force);
// Writes what the socket takes now.  Returns 1 when the queue is empty, 0
// when bytes are left (the loop then watches the socket for room, see
// vnc_onWritable), -1 when the viewer was dropped.
int32_t vnc_flushOutput(VncEngine& e, VncSession& s);
// The same writes without the ending: -1 (errno set) leaves the viewer to
// the caller, which logs its own line.
int32_t vnc_writeQueue(VncEngine& e, VncSession& s);
// The watch on the viewer's socket while output waits (context: the
// engine): writes what the socket takes, and once the queue has emptied
// serves what waited for it (kept marks, a request that came meanwhile).
void vnc_onWritable(int32_t fd, int16_t events, void* context);
// Queues a whole message behind what is leaving; the loop writes it when
// the socket has room.  A message that would take the queue past
// vnc_outputLimit ends the viewer instead ("Viewer N dropped: ...") and
// returns false.
bool vnc_queueOutput(VncEngine& e, VncSession& s, const uint8_t* bytes, int32_t length);
// Whether an update is still leaving.
inline bool vnc_outputPending(const VncSession& s) { return s.outSent < s.outBuf.size(); }
// The most bytes the viewer may have queued (see VNC_OUTPUT_LIMIT): 32 MiB,
// or two whole updates of the display in the viewer's format when that is
// more.
size_t vnc_outputLimit(const VncSession& s);
// Drops the viewer when its queued output has not moved for
// VNC_STALL_LIMIT_MS.  Returns 1 when it was dropped.
int32_t vnc_checkStall(VncEngine& e, VncSession& s);
int32_t vnc_copyRect(const VncEngine& e, const VncSession& s, int32_t x, int32_t y, int32_t rows,
                     int32_t width, uint8_t* dst);
// Compresses in as the next piece of the viewer's zlib stream (large pieces
// on every core, see vnc/vnc_deflate_parallel.h).  Returns the bytes written
// to out; 0 when the piece was refused whole (deflate failed or it did not
// fit in outRoom), which leaves the stream as it was, so the rectangle may
// go raw and the stream goes on.
int32_t vnc_zlibCompress(VncSession& s, const uint8_t* in, int32_t inLength, uint8_t* out,
                         int32_t outRoom);
// Bytes that sendBuf must hold so that any update of fbSize pixel bytes fits,
// zlib-compressed or raw, with its headers.  SetPixelFormat sizes sendBuf
// with it.  Returns 0 when that size does not fit in 32 bits.
int32_t vnc_sendBufSize(int32_t fbSize);

// Test seam: the function through which the encoder writes to the viewer's
// non-blocking socket.  It returns the bytes the socket took (0 when it
// takes nothing now) or -1 with errno set.  Null (the default) means send()
// without waiting and without SIGPIPE.  Returns the previous one.
using VncSendFunction = int32_t (*)(int32_t sock, const void* buffer, int32_t length,
                                    int32_t flags);
VncSendFunction vnc_setSendFunction(VncSendFunction function);
// One write through that function, without waiting: the bytes taken, or -1
// with errno set.
int32_t vnc_sendNow(int32_t sock, const void* buffer, int32_t length);

// The one way a session ends.  Logs line (null: nothing), has the network
// layer close sock of table (null: e.table; sock -1: none to close; see
// vl_closeClient), ends the
// encoder's streams and the wait for room to write, and marks the session
// ended (connection freed and null, clientSock -1).  Its buffers go when the
// engine reaps it, after the loop's call (vnc_reapSessions), so a caller may
// still read s; it checks vnc_live(s) after any call that may end up here
// (vnc_sendUpdate, vnc_flushOutput).
void vnc_endViewer(VncEngine& e, VncSession& s, ServerPortTable* table, int32_t sock,
                   const char* line);
// Ends the viewer after an update it could not complete ("Viewer dropped:
// update could not be completed"), closing clientSock.
void vnc_dropViewer(VncEngine& e, VncSession& s);

// Handshake, client messages and pacing.  vnc_portHandler is the port's
// callback; it serves vncEngine through vnc_handlePort.
int32_t vnc_portHandler(int32_t slot, ServerPortTable* table, PortEvent event);
int32_t vnc_handlePort(VncEngine& e, int32_t slot, ServerPortTable* table, PortEvent event);
int32_t vnc_buildServerInit(const VncEngine& e, uint8_t* buffer);
int32_t vnc_tick(VncEngine& e, VncSession& s, ServerPortTable* table);
// The tick of an engine whose updates follow change reports: has the whole
// frame compared once the slow period has passed since the last whole
// compare, and serves what is pending.
int32_t vnc_reportTick(VncEngine& e, ServerPortTable* table);
// The time limits of a connection, checked on every tick: a handshake not
// finished within VNC_HANDSHAKE_LIMIT_MS ends with one line; after the
// handshake, a viewer silent for idleLimitMs is dropped.  Returns 1 when the
// connection was ended.
int32_t vnc_checkTimeLimits(VncEngine& e, VncSession& s, ServerPortTable* table);
