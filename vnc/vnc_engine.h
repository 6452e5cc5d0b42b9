// The RFB engine's state: the VncEngine record (the process serves
// vncEngine; every operation takes the engine it works on), made of the
// screen (VncScreen: source, change reports, compared frame) and the session
// of its connected viewer (VncSession), and the operations shared by the engine's
// parts (handshake and messages, pacing, frame check, update encoder).
//
// Time inside the engine is the service loop's millisecond clock
// (vl_nowMs): the pacing, idle, stall, handshake and refresh limits are
// deadlines of the session, which the loop's PORT_TICK (at least
// VNC_TICK_MS apart) and its deadline callbacks look at.  Everything runs on
// the service loop's thread; nothing here is locked.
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

// What the engine keeps for the viewer's session beyond its protocol
// record: the output queue, the request and reported changes that wait for
// an update, the clocks of its time limits and the encoder's stream
// settings.  Reset whole (vnc_resetViewer) when a viewer ends.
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
    int32_t changesUnknown = 1;  // compare the whole frame at the next update
    CaptureChanges pending{};    // reported, not yet compared (source coordinates)
    uint32_t lastUpdateMs = 0;   // when the last update was queued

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

// State of the one connected viewer.  One heap block, zero-filled when made.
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

// A newcomer that connected while a viewer is served: it goes through the
// handshake beside the viewer (the network layer holds its socket as the
// slot's waiting newcomer) and ends nobody until its ClientInit is read.
// Then it replaces the viewer and its bytes after ClientInit are its first
// messages.
struct VncNewcomer {
    int32_t sock = -1;
    int32_t state = 0;  // a VncState up to VNC_STATE_CLIENT_INIT
    int32_t minorVersion = 0;
    int32_t rxLen = 0;
    uint8_t rxBuf[VNC_RX_BUF_SIZE];
    uint32_t connectedMs = 0;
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
};

// What belongs to one viewer: its connection (protocol state and receive
// buffer), its pixel format with the translated frame and the buffers an
// update is made in, its marks of what changed since its last update, its
// input state, and (the VncViewer part, reset whole when a viewer ends) its
// output queue, request, clocks and encoder streams.  The buffers stay for
// the slot's next viewer unless the end releases them.
struct VncSession : VncViewer {
    int32_t clientSock;
    VncConnection* connection;
    uint8_t* sendBuf;  // outgoing FramebufferUpdate
    uint8_t* vFrame;   // the virtual display in the viewer's format; fbSize bytes
    int32_t fbSize;
    int32_t fbCapacity;  // the fbSize that vFrame and sendBuf were made for
    ClientPixelFormat clientFormat;
    int32_t useZlib;  // the viewer's last SetEncodings listed zlib
    int32_t zlibReady;
    uint8_t* zlibIn;  // staging for one rectangle before compression; fbSize bytes
    int32_t fullRefresh;
    int32_t scanBand;  // next band of the progressive scan; -1 = whole frame
    int32_t changeCount;
    int32_t savedFormat[7];
    int32_t* colourTable;  // 768 entries (red, blue, green blocks of 256)
    // Pacing of the frame checks without change reports: the last check,
    // the wait after it (0: check at the next tick) and since when the
    // checks found the screen quiet.  The next check is due VNC_TICK_MS +
    // waitMs after the last one.
    uint32_t lastCheckMs;
    int32_t waitMs;
    uint32_t quietSinceMs;
    int32_t keyDown;
    int32_t keySym;
    int32_t buttonMask;
    int32_t pointerX;
    int32_t pointerY;
    // One mark per band of 50 virtual rows: non-zero = changed since the
    // last update.  Sized by vnc_setDisplay: 40 bands, or one per 50 rows
    // for taller displays.
    std::vector<uint8_t> dirtyBands;
    // Where in a marked band the changes are: a mark per 16-column tile
    // (tileColumns per band, band after band) and the first and last changed
    // row.  A marked band without tile marks or rows (-1) counts as changed
    // across its whole width and height.
    std::vector<uint8_t> dirtyTiles;
    int32_t tileColumns;
    std::vector<int32_t> bandFirstRow;
    std::vector<int32_t> bandLastRow;
};

// Puts the VncViewer part of s back to a fresh viewer's (queue, request,
// clocks, encoder settings); the buffers and marks stay.
inline void vnc_resetViewer(VncSession& s) { static_cast<VncViewer&>(s) = VncViewer{}; }

// The engine: the screen, the session of its viewer, a newcomer in its
// handshake beside it, and the settings of the options.
struct VncEngine {
    VncScreen screen;
    VncSession session;
    // A newcomer in its handshake beside the viewer.
    VncNewcomer newcomer;
    // The poll interval of -p in milliseconds, whole ticks of at least one.
    int32_t pollMs;
    // The idle limit of -w in ticks of 50 ms (0: none); a limit makes a
    // newcomer be refused while a viewer is served.
    int32_t idleLimit;
    // The idle limit in milliseconds (0 = none).
    int64_t idleLimitMs;
};

// Whether any band is marked.
inline bool vnc_anyMarks(const VncEngine& e)
{
    for (uint8_t mark : e.session.dirtyBands) {
        if (mark != 0)
            return true;
    }
    return false;
}

// Whether changes wait to be sent: marked bands, or changes an update for a
// smaller area held back.
inline bool vnc_changesWait(const VncEngine& e)
{
    return vnc_anyMarks(e) || !e.session.heldChanges.empty();
}

// The engine record of the process.  Only the entry points read it: the
// port handler, the server's start-up and shutdown (vnc/vnc_server.h); the
// callbacks the engine hands the loop carry the engine as their context.
// Everything below them takes the engine as its first argument, so that
// tests can build engines of their own.
extern VncEngine vncEngine;

// Puts e back to the state of a process that has just started: ends a
// viewer it still has (the socket is left to its owner), frees every buffer
// and stream, and clears the record (clientSock -1).
void vnc_resetEngine(VncEngine& e);

// Configuration at start-up and release at restart.
void vnc_setDisplay(VncEngine& e, int32_t srcHeight, int32_t srcWidth, int32_t srcBpp,
                    int32_t vHeight, int32_t vWidth);
void vnc_setHandlers(VncEngine& e, VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, void* grabContext, int32_t pollMs,
                     int32_t idleMinutes);
void vnc_releaseBuffers(VncEngine& e);

// Frame check: sample, compare, translate, mark bands.  Changed samples are
// translated by clientFormat (maxima, shifts, byte order; 8, 16 or 32 bits);
// a viewer in the source's own layout gets the samples as they are.  For a
// 32-bit source the translation uses colourTable, which the check rebuilds
// (and records in savedFormat) when it is missing or was built for another
// format.  A check with a pixel size other than 8, 16 or 32 bits, or without
// vFrame, prevFrame or a source frame, compares nothing.
int32_t vnc_checkFrame(VncEngine& e, int32_t force);
// The bits of a pixel of format f (8, 16 or 32 bits; else 0) that none of
// its colour channels uses.  The frame check sends them as 1s: viewers that
// read the unused fourth byte of a 32-bit pixel as alpha would otherwise
// show a transparent picture.
uint32_t vnc_unusedBits(const ClientPixelFormat& f);
// A new table (malloc'd, 768 entries) for format, or null.
int32_t* vnc_buildColourTable(const ClientPixelFormat& format);
// Makes colourTable fit clientFormat: when it is missing or savedFormat shows
// it was built for other values, records the values and builds it anew.
// Returns the table, or null when it cannot be had.
const int32_t* vnc_matchColourTable(VncEngine& e);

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
// stands (no grab) with the previous check, like vnc_checkFrame over rows;
// marks bands, tiles and rows.  Returns whether any sample changed.
int32_t vnc_checkArea(VncEngine& e, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Clears every band mark with its tiles and rows.
void vnc_clearMarks(VncEngine& e);
// A FramebufferUpdateRequest for x, y, width, height (clipped to the
// display) joins the waiting request; incremental 0 asks for the whole area.
void vnc_noteRequest(VncEngine& e, int32_t incremental, int32_t x, int32_t y, int32_t width,
                     int32_t height);
// Answers a waiting non-incremental request of a viewer whose changes the
// band scan finds: compares the whole frame and sends the update now.
void vnc_answerWholeRequest(VncEngine& e);

// Change reports.  vnc_setChangeSource switches them on (null: off, the
// band scan finds changes).  vnc_serviceUpdate takes the source's reports and
// sends what changed when the viewer has a request outstanding; the source's
// descriptor, the engine's deadline, an emptied output queue and a request
// that came all call it.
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
void vnc_sendUpdate(VncEngine& e, int32_t force);
// Writes what the socket takes now.  Returns 1 when the queue is empty, 0
// when bytes are left (the loop then watches the socket for room, see
// vnc_onWritable), -1 when the viewer was dropped.
int32_t vnc_flushOutput(VncEngine& e);
// The same writes without the ending: -1 (errno set) leaves the viewer to
// the caller, which logs its own line.
int32_t vnc_writeQueue(VncEngine& e);
// The watch on the viewer's socket while output waits (context: the
// engine): writes what the socket takes, and once the queue has emptied
// serves what waited for it (kept marks, a request that came meanwhile).
void vnc_onWritable(int32_t fd, int16_t events, void* context);
// Queues a whole message behind what is leaving; the loop writes it when
// the socket has room.  A message that would take the queue past
// vnc_outputLimit ends the viewer instead ("Viewer N dropped: ...") and
// returns false.
bool vnc_queueOutput(VncEngine& e, const uint8_t* bytes, int32_t length);
// Whether an update is still leaving.
inline bool vnc_outputPending(const VncEngine& e)
{
    return e.session.outSent < e.session.outBuf.size();
}
// The most bytes the viewer may have queued (see VNC_OUTPUT_LIMIT): 32 MiB,
// or two whole updates of the display in the viewer's format when that is
// more.
size_t vnc_outputLimit(const VncEngine& e);
// Drops the viewer when its queued output has not moved for
// VNC_STALL_LIMIT_MS.  Returns 1 when it was dropped.
int32_t vnc_checkStall(VncEngine& e);
int32_t vnc_copyRect(const VncEngine& e, int32_t x, int32_t y, int32_t rows, int32_t width,
                     uint8_t* dst);
// Compresses in as the next piece of the viewer's zlib stream (large pieces
// on every core, see vnc/vnc_deflate_parallel.h).  Returns the bytes written
// to out; 0 when the piece was refused whole (deflate failed or it did not
// fit in outRoom), which leaves the stream as it was, so the rectangle may
// go raw and the stream goes on.
int32_t vnc_zlibCompress(VncEngine& e, const uint8_t* in, int32_t inLength, uint8_t* out,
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

// How the end of a viewer leaves the engine.
enum VncEndKind : int32_t {
    // After an error that left the viewer out of step: the connection
    // record is freed; the pixel buffers stay for the next viewer.
    VNC_END_ERROR = 0,
    // The viewer closed its end: the record is zero-filled and kept for
    // the slot's next viewer; the pixel buffers stay.
    VNC_END_CLOSED = 1,
    // Idle timeout, a newcomer that replaces the viewer, shutdown: the
    // record is freed and the pixel buffers released (vnc_releaseBuffers).
    VNC_END_RELEASE = 2,
};

// The one way a viewer ends.  Logs line (null: nothing), has the network
// layer close sock of table (-1: none to close; see vl_closeClient), ends the
// encoder's streams, resets the viewer's session (queue, request, clocks)
// and the band marks, sets clientSock to -1, then frees or zero-fills the
// connection record and releases the pixel buffers as kind says.  Callers
// must check `connection` after any call that may end up here
// (vnc_sendUpdate, vnc_flushOutput).
void vnc_endViewer(VncEngine& e, ServerPortTable* table, int32_t sock, VncEndKind kind,
                   const char* line);
// Ends the viewer after an update it could not complete ("Viewer dropped:
// update could not be completed"), closing clientSock: vnc_endViewer with
// VNC_END_ERROR.
void vnc_dropViewer(VncEngine& e);

// Handshake, client messages and pacing.  vnc_portHandler is the port's
// callback; it serves vncEngine through vnc_handlePort.
int32_t vnc_portHandler(int32_t slot, ServerPortTable* table, PortEvent event);
int32_t vnc_handlePort(VncEngine& e, int32_t slot, ServerPortTable* table, PortEvent event);
int32_t vnc_buildServerInit(const VncEngine& e, uint8_t* buffer);
int32_t vnc_tick(VncEngine& e, ServerPortTable* table);
// The tick of a connection whose updates follow change reports: has the
// whole frame compared once the slow period has passed since the last check,
// and serves what is pending.
int32_t vnc_reportTick(VncEngine& e, ServerPortTable* table);
// The time limits of a connection, checked on every tick: a handshake not
// finished within VNC_HANDSHAKE_LIMIT_MS ends with one line; after the
// handshake, a viewer silent for idleLimitMs is dropped.  Returns 1 when the
// connection was ended.
int32_t vnc_checkTimeLimits(VncEngine& e, int32_t slot, ServerPortTable* table);
