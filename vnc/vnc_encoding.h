// The encodings a viewer can get, behind one interface: a table entry per
// encoding (raw, zlib, Tight).  The update encoder asks the viewer's entry
// for each rectangle of an update; the entry appends whole rectangles
// (headers included) straight to the output queue.
#pragma once

#include <cstdint>
#include <vector>

#include "vnc/vnc_engine.h"
#include "vnc/vnc_rect.h"

struct VncEncoder {
    int32_t number;    // the RFB encoding number
    const char* name;  // as --encodings names it
    // The viewer chose this encoding: set up its per-viewer state.  Returns
    // false (with one line) when that cannot be had.
    bool (*start)(VncEngine& e, VncSession& s);
    // Appends the area r of vFrame as whole rectangles.  lossless forbids
    // lossy sub-encodings (the refresh of an area sent with JPEG).  Returns
    // the rectangles appended; 0 when it did not take the area (the caller
    // sends it plainly); -1 when its stream took the pixels but could not
    // finish, which leaves the viewer out of step (the caller ends it).
    int32_t (*encode)(VncEngine& e, VncSession& s, const VncRect& r, bool lossless,
                      std::vector<uint8_t>& out);
    // The most rectangles encode may append for r.
    size_t (*mostRects)(const VncRect& r);
    // Ends the per-viewer state (the viewer leaves or chooses another).
    void (*end)(VncEngine& e, VncSession& s);
};

extern const VncEncoder vncEncoderRaw;
extern const VncEncoder vncEncoderZlib;
extern const VncEncoder vncEncoderTight;

// The entry for an encoding number, or null.
const VncEncoder* vnc_findEncoder(int32_t number);
// The encoding the viewer is served in: Tight when it chose it, else zlib
// when it listed zlib (its staging buffer exists), else raw.
const VncEncoder* vnc_viewerEncoder(const VncSession& s);
// What a rectangle goes as when the viewer's encoding does not take it:
// zlib when listed, else raw.
const VncEncoder* vnc_plainEncoder(const VncSession& s);

// Which encodings viewers may be given (--encodings): a list of names
// separated by commas or spaces ("tight,zlib,raw").  Raw stays allowed
// whatever the list says, since every viewer decodes it.  Returns false,
// leaving the set as it was, when a name is unknown.
bool vnc_setAllowedEncodings(const char* list);
bool vnc_encodingAllowed(int32_t number);

// How long an area sent with JPEG must stand still before it is sent again
// losslessly.
constexpr uint32_t VNC_LOSSLESS_REFRESH_MS = 300;
// Appends to rects the parts inside area of the JPEG areas that are due for
// their lossless refresh (those inside rects go out now anyway).  A due area
// partly outside area stays listed, re-timed.
void vnc_takeDueRefresh(VncSession& s, std::vector<VncRect>* rects, const VncRect& area);
// Milliseconds until the next JPEG area is due (0: due now), or -1 when
// none waits.
int32_t vnc_refreshWait(const VncSession& s);
