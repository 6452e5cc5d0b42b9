// The burst gate: change reports are gathered until the screen has been
// quiet for a moment, so that a picture an X client draws in pieces (a
// large image arrives in requests of about 100 rows, each reported on its
// own) leaves in one update rather than as a new top over an old bottom.
// The wait is bounded from the burst's first report, so that reports that
// never pause still get served; a lone report (a typed glyph) waits only
// the quiet time.
//
// The gate also counts the screen's bursts as they arrive, served or not:
// how many a second began is how often the screen changes (a video's frame
// rate), which a slow link's rare updates cannot show.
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

// Burst starts remembered for the rate: more than a second's worth at 60
// bursts a second.
constexpr int32_t VNC_BURST_HISTORY = 128;

struct VncBurst {
    VncBurstConfig config;
    int64_t firstUs;  // the waiting burst's first report; -1: none waits
    int64_t lastUs;   // its latest report
    // The screen's bursts, served or not: a report after a quiet time, or
    // the bound after the current one's start, begins the next.
    int64_t groupStartUs;  // -1: no report yet
    int64_t groupLastUs;
    int64_t starts[VNC_BURST_HISTORY];  // a ring of burst starts
    int32_t startCount;                 // entries used, up to VNC_BURST_HISTORY
    int32_t startNext;                  // where the next one goes
};

// An empty gate with config.
void vnc_burstInit(VncBurst* burst, const VncBurstConfig& config);

// A change report arrived at nowUs (reports in time order).
void vnc_burstNote(VncBurst* burst, int64_t nowUs);

// When the burst gathered so far is complete (us, on the clock of the
// reports), or -1 when no report waits.
int64_t vnc_burstDueUs(const VncBurst& burst);

// Whether the burst is complete at nowUs (false when no report waits).
bool vnc_burstComplete(const VncBurst& burst, int64_t nowUs);

// The burst was served: no report waits.  The count of bursts goes on.
void vnc_burstTake(VncBurst* burst);

// How many bursts began in the second up to nowUs: the rate the screen
// changes at, for the choice of the reduction step.
int32_t vnc_burstsPerSecond(const VncBurst& burst, int64_t nowUs);
