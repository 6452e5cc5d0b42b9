// The Tight encoding (RFB encoding 7) for one viewer.
//
// Each area is cut into bands of 32 rows and cells of 64 columns; every cell
// is classed by what it holds (one colour, a few colours, many colours), and
// runs of cells of one class go out as one rectangle: fill (one colour),
// palette (2 to 256 colours, a bitmap for 2), JPEG (many colours, when the
// viewer sent a quality level and its format allows it) or basic (the pixels
// themselves, never through the gradient filter, which some browser viewers
// cannot decode), deflated on one of the viewer's zlib streams:
//   0 full-colour pixels, 1 two-colour bitmaps, 2 palette indices
// (stream 3 is never used).
// Rectangles respect the sizes every decoder takes: basic and palette data at
// most 2048 pixels wide and 64 KB before compression, JPEG at most 2048
// pixels wide and 65536 pixels.
//
// A state is used by one thread at a time; states share nothing, so states
// of different viewers may be used from different threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "vnc/vnc_engine.h"
#include "vnc/vnc_rect.h"

constexpr int32_t VNC_ENCODING_TIGHT = 7;
// Pseudo-encodings that carry the viewer's levels (0 to 9).
constexpr int32_t VNC_TIGHT_QUALITY_FIRST = -32;    // JPEG quality 0 .. -23 = 9
constexpr int32_t VNC_TIGHT_COMPRESS_FIRST = -256;  // compression 0 .. -247 = 9

struct VncTightState;

// A new state (four deflate streams, levels unset, JPEG off), or null when
// memory or a stream could not be had (one diagnostic line).
VncTightState* vnc_tightStart();
// Ends the streams and frees the state (null is allowed).
void vnc_tightEnd(VncTightState* s);

// compressLevel: -1 = none sent (zlib level 1 for full-colour data, 6 for
// palettes and bitmaps), 0..9 from the pseudo-encodings -256..-247 (that zlib
// level on every stream, 1 at least).
// jpegQuality: -1 = none sent (no JPEG ever), 0..9 from -32..-23.
// Values outside these ranges count as -1.  Applies from the next rectangle.
void vnc_tightSetLevels(VncTightState* s, int32_t compressLevel, int32_t jpegQuality);

// Resets the four deflate streams; the next rectangle tells the viewer to
// reset the streams it has used as well.  For a fresh start of the streams,
// for example after the viewer changed its pixel format.
void vnc_tightResetStreams(VncTightState* s);

// Appends the area r of the picture `pixels` (the viewer's pixel format f,
// `stride` bytes per row, the pixel at (r.x, r.y) at
// pixels + r.y * stride + r.x * bytesPerPixel) to `out` as one or more whole
// Tight rectangles, each with its 12-byte rectangle header (x, y, w, h,
// encoding 7).  allowJpeg false forces lossless sub-encodings (the lossless
// refresh).  jpegAreas, when not null, gets the parts that went out as JPEG
// (appended).
// Returns the number of rectangles appended (0 for an empty area or a format
// of other than 8, 16 or 32 bits per pixel), or -1 when a deflate stream took
// input but could not finish: the viewer's inflater is then out of step and
// the connection must end.
int32_t vnc_tightEncodeRect(VncTightState* s, const ClientPixelFormat& f, const uint8_t* pixels,
                            int32_t stride, const VncRect& r, bool allowJpeg,
                            std::vector<uint8_t>* out, std::vector<VncRect>* jpegAreas);

// Whether the viewer's pixels go out as 3-byte TPIXELs (red, green, blue):
// 32 bits per pixel, depth 24, true colour, every maximum 255.
bool vnc_tightCompactPixels(const ClientPixelFormat& f);
// Whether JPEG may be used for the format: true colour of 16 or 32 bits.
bool vnc_tightJpegFormat(const ClientPixelFormat& f);
