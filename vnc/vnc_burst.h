// The burst gate: change reports are gathered until the screen has been
// quiet for a moment, so that a picture an X client draws in pieces (a
// large image arrives in requests of about 100 rows, each reported on its
// own) leaves in one update rather than as a new top over an old bottom.
// The wait is bounded from the burst's first report, so that reports that
// never pause still get served; a lone report (a typed glyph) waits only
// the quiet time.
//
// Plain data: the engine notes each report's time and asks when the burst
// is due; nothing here keeps a clock.
#pragma once

#include <cstdint>

struct VncBurstConfig {
    int64_t quietUs;  // no report for this long: the burst is complete
    int64_t maxUs;    // at most this long after the burst's first report
};

// 2 ms of quiet, at most 16 ms (a frame at 60 per second) after the first
// report: a keystroke's update leaves 2 ms after its report.
VncBurstConfig vnc_burstDefaults();

struct VncBurst {
    int64_t firstUs;  // the burst's first report; -1: none waits
    int64_t lastUs;   // its latest report
};

// An empty gate.
void vnc_burstInit(VncBurst* burst);

// A change report arrived at nowUs.
void vnc_burstNote(VncBurst* burst, int64_t nowUs);

// When the burst gathered so far is complete (us, on the clock of the
// reports), or -1 when no report waits.
int64_t vnc_burstDueUs(const VncBurst& burst, const VncBurstConfig& config);

// Whether the burst is complete at nowUs (false when no report waits).
bool vnc_burstComplete(const VncBurst& burst, const VncBurstConfig& config, int64_t nowUs);

// The burst was served: the gate is empty again.
void vnc_burstTake(VncBurst* burst);
