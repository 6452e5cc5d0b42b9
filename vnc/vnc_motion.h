// Which areas of the screen are in motion, and when an area sent lossily is
// due to be sent again exactly.
//
// The screen is a grid of tiles (the engine's 16-column tiles within its
// 50-row bands).  After each update the engine hands over which tiles
// changed since the one before; a tile is in motion when it changed in most
// of the recent updates as part of a large changed region.  Small changes
// (a typed glyph, a cursor, a menu's highlight) never count: their regions
// are below the area that makes a change large, however often they come.
//
// Every tile sent lossily is due for its exact refresh once it has stood
// still for the refresh delay, timed from its last change (not from its
// sending): a tile that keeps changing is never refreshed in vain, and one
// that stops is exact the refresh delay after its last change, however
// long the lossy update took to leave.
//
// Plain data in and out, one record per viewer; nothing here keeps time or
// state of its own.
#pragma once

#include <cstdint>
#include <vector>

struct VncMotionConfig {
    int32_t columns;         // tiles across
    int32_t rows;            // tiles down
    int32_t tileWidth;       // pixels per tile, across
    int32_t tileHeight;      // pixels per tile, down
    int32_t history;         // updates remembered per tile, 1..32
    int32_t minChanged;      // changed in at least this many of them: in motion
    int32_t minAreaPixels;   // least area of a changed region that counts
    int32_t refreshDelayMs;  // still this long after its last change: refresh
};

// The engine's grid: 16-column tiles in 50-row bands, motion after 3 of the
// last 4 updates changed a region of at least 160 x 120 pixels' area (a
// small video window, or a 640 x 360 one scaled to a TV's 4:3 fit, with room
// to spare; a glyph, a cursor or a menu's highlight stays below it), the
// exact refresh 300 ms after the last change.
VncMotionConfig vnc_motionDefaults(int32_t columns, int32_t rows);

// How a tile went out in an update (vnc_motionNoteSent).
enum VncSentMark : uint8_t {
    VNC_SENT_NONE = 0,
    VNC_SENT_EXACT = 1,
    VNC_SENT_LOSSY = 2,
};

struct VncMotion {
    VncMotionConfig config;
    std::vector<uint32_t> history;      // per tile, bit 0 = the latest update: a large change
    std::vector<int64_t> lastChangeMs;  // per tile, its latest change of any size; -1: none
    std::vector<uint8_t> lossy;         // per tile, non-zero: its latest sending was lossy
    std::vector<int32_t> region;        // scratch: the changed region of each tile
    std::vector<int32_t> regionTiles;   // scratch: tiles per region
    std::vector<int32_t> stack;         // scratch: the region being filled
};

// Sets up a record for a grid; every tile at rest, none lossy.
void vnc_motionInit(VncMotion* motion, const VncMotionConfig& config);

// One update: changed holds a byte per tile (row after row; non-zero = the
// tile changed since the previous update), nowMs when the update was made.
// Records the changes and, when inMotion is not null, writes there a byte
// per tile: 1 = in motion, 0 = at rest.  Returns the tiles in motion.
int32_t vnc_motionNoteUpdate(VncMotion* motion, const uint8_t* changed, int64_t nowMs,
                             uint8_t* inMotion);

// Whether a tile (column, row) is in motion after the updates noted so far.
bool vnc_motionInMotionAt(const VncMotion& motion, int32_t column, int32_t row);

// How each tile went out in an update: a VncSentMark per tile.  A lossy
// tile waits for its refresh; an exact one no longer does.
void vnc_motionNoteSent(VncMotion* motion, const uint8_t* sent);

// The tiles due for their exact refresh at nowMs: sent lossily and still
// for the refresh delay since their last change.  Writes a byte per tile
// to due (1 = due) and returns their count.  The engine sends them exactly
// and tells vnc_motionNoteSent so.
int32_t vnc_motionRefreshDue(const VncMotion& motion, int64_t nowMs, uint8_t* due);

// When the next refresh comes due (ms, on the clock of nowMs), or -1 when
// no tile waits for one: the time to wake for it.
int64_t vnc_motionNextRefreshMs(const VncMotion& motion);
