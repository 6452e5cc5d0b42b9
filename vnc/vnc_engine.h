// The RFB engine's state: one process-wide VncEngine record plus the record
// of the one connected viewer, and the operations shared by the engine's
// parts (handshake and messages, pacing, frame check, update encoder).
//
// Time inside the engine is counted in ticks: one PORT_TICK call of the
// service loop, nominally 50 ms.  Everything runs on the service loop's
// thread; nothing here is locked.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "net/vl_net.h"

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
constexpr int32_t VNC_BAND_ROWS = 50;
// Bands of the classic layout; displays taller than 2000 rows get one band
// per 50 rows (see vnc_setDisplay).
constexpr int32_t VNC_MIN_BANDS = 40;

// State of the one connected viewer.  One heap block, zero-filled when made.
struct VncConnection {
    int32_t state;                   // protocol state 0..5
    int32_t rxLen;                   // bytes of data in rxBuf
    uint8_t rxBuf[VNC_RX_BUF_SIZE];  // receive buffer
    int32_t ticks;                   // ticks since the last frame check
    // Framing of the viewer's byte stream across receives.
    int32_t minorVersion;            // RFB 3.x the viewer chose: 3, 7 or 8
    int32_t skipLeft;                // bytes of a ClientCutText text still to skip
    int32_t encodingsLeft;           // entries of a SetEncodings still to read
    int32_t formatSet;               // this viewer's pixel format is in clientFormat
};

using VncKeyHandler = void (*)(int32_t keySym, int32_t down);
using VncPointerHandler = void (*)(int32_t buttonMask, int32_t x, int32_t y);
using VncGrabFrame = uint8_t* (*)(int32_t x, int32_t y, int32_t width, int32_t height);

struct VncEngine {
    int32_t srcHeight;
    int32_t srcWidth;
    int32_t vHeight;
    int32_t vWidth;
    VncKeyHandler keyHandler;
    VncPointerHandler pointerHandler;
    VncGrabFrame grabFrame;
    int32_t pollTicks;
    int32_t waitTicks;
    int32_t idleLimit;
    const SourcePixelFormat* srcFormat;
    int32_t clientSock;
    uint8_t* srcFrame;     // not owned: belongs to the frame source
    uint8_t* prevFrame;    // vWidth x vHeight x 4 bytes
    uint8_t* sendBuf;      // outgoing FramebufferUpdate
    uint8_t* vFrame;       // the virtual display in the viewer's format; fbSize bytes
    int32_t fbSize;
    ClientPixelFormat clientFormat;
    int32_t useZlib;
    int32_t idleTicks;
    int32_t quietChecks;
    int32_t keyDown;
    int32_t keySym;
    int32_t buttonMask;
    int32_t pointerX;
    int32_t pointerY;
    // One mark per band of 50 virtual rows: 1 = changed since the last
    // update; 0 and 2 are used by the encoder while it forms runs.  Sized by
    // vnc_setDisplay: 40 bands, or one per 50 rows for taller displays.
    std::vector<uint8_t> dirtyBands;
    int32_t zlibReady;
    int32_t fullRefresh;
    z_stream zstream;
    uint8_t* zlibIn;       // staging for one rectangle before compression; fbSize bytes
    int32_t scanBand;      // next band of the progressive scan; -1 = whole frame
    int32_t changeCount;
    int32_t savedFormat[7];
    int32_t* colourTable;  // 768 entries (red, blue, green blocks of 256)
    VncConnection* connection;
};

// The engine record of the process.
extern VncEngine vncEngine;

// Configuration at start-up and release at restart.
void vnc_setDisplay(int32_t srcHeight, int32_t srcWidth, int32_t srcBpp, int32_t vHeight,
                    int32_t vWidth);
void vnc_setHandlers(VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, int32_t pollMs, int32_t idleMinutes);
void vnc_releaseBuffers();

// Frame check: sample, compare, translate, mark bands.  Changed samples are
// translated by clientFormat (maxima, shifts, byte order; 8, 16 or 32 bits);
// a viewer in the source's own layout gets the samples as they are.  For a
// 32-bit source the translation uses colourTable, which the check rebuilds
// (and records in savedFormat) when it is missing or was built for another
// format.  A check with a pixel size other than 8, 16 or 32 bits, or without
// vFrame, prevFrame or a source frame, compares nothing.
int32_t vnc_checkFrame(int32_t force);
// The bits of a pixel of format f (8, 16 or 32 bits; else 0) that none of
// its colour channels uses.  The frame check sends them as 1s: viewers that
// read the unused fourth byte of a 32-bit pixel as alpha would otherwise
// show a transparent picture.
uint32_t vnc_unusedBits(const ClientPixelFormat& f);
// A new table (malloc'd, 768 entries) for clientFormat, or null.
int32_t* vnc_buildColourTable();
// Makes colourTable fit clientFormat: when it is missing or savedFormat shows
// it was built for other values, records the values and builds it anew.
// Returns the table, or null when it cannot be had.
const int32_t* vnc_matchColourTable();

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

// Update encoder.
void vnc_sendUpdate(int32_t force);
int32_t vnc_copyRect(int32_t x, int32_t y, int32_t rows, int32_t width, uint8_t* dst);
// Returns the bytes written to out; 0 when the stream did not take the input
// (it could not be set up, or no room was offered), so the rectangle may go
// raw; -1 when deflate took the input but could not finish its output, which
// leaves the viewer's inflater out of step (the caller must end the
// connection).
int32_t vnc_zlibCompress(const uint8_t* in, int32_t inLength, uint8_t* out, int32_t outRoom);
// Bytes that sendBuf must hold so that any update of fbSize pixel bytes fits,
// zlib-compressed or raw, with its headers.  SetPixelFormat sizes sendBuf
// with it.  Returns 0 when that size does not fit in 32 bits.
int32_t vnc_sendBufSize(int32_t fbSize);

// Test seam: the function through which the encoder sends, with the contract
// of vl_sendData.  Null (the default) means vl_sendData.  Returns the
// previous one.
using VncSendFunction = int32_t (*)(int32_t sock, const void* buffer, int32_t length,
                                    int32_t flags);
VncSendFunction vnc_setSendFunction(VncSendFunction function);

// Ends the viewer's connection after an error that left it out of step:
// closes clientSock and clears its slot in the port table (with a table, only
// while a slot still holds that socket), sets clientSock to -1, frees the
// connection record with free() (connection becomes null), ends the deflate
// stream and clears the band marks.  The pixel buffers stay for the next
// viewer.  Callers must check `connection` after any call that may end up
// here (vnc_sendUpdate).
void vnc_dropViewer();

// Handshake, client messages and pacing.
int32_t vnc_portHandler(int32_t slot, ServerPortTable* table, PortEvent event);
int32_t vnc_buildServerInit(uint8_t* buffer);
int32_t vnc_tick(int32_t slot, ServerPortTable* table);
