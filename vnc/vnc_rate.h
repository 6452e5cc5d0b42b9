// A viewer's throughput, estimated from what its socket takes, and the
// choice of the reduction step for its areas in motion from that budget.
//
// The estimate: bytes delivered are the bytes the socket accepted less
// those still in it (unsent or unacknowledged); over an interval through
// which the socket never ran empty the link was the limit, so bytes over
// time is the link's rate (averaged over the recent intervals).  An
// interval in which the socket ran empty only shows the link can carry at
// least that much.  Until the first such full interval, the kernel's own
// delivery rate (TCP_INFO) stands in, when it was measured with data
// waiting.
//
// The step: the finest reduction whose bytes per frame, at the rate the
// area changes, fit the share of the link the motion may take; a step
// finer than the current one is taken back only when it fits with a margin,
// so that the choice does not swing on every estimate.
#pragma once

#include <cstdint>

// One look at a viewer's socket.
struct VncRateSample {
    int64_t nowUs;         // when (any monotonic clock, microseconds)
    uint64_t bytesTaken;   // all bytes the socket accepted so far
    int64_t bytesQueued;   // of those, still in the socket; -1: unknown
    int64_t deliveryRate;  // the kernel's estimate, bytes per second; -1: unknown
    int32_t appLimited;    // that estimate was taken with too little to send
};

// Fills bytesQueued, deliveryRate and appLimited of sample from a TCP
// socket (SIOCOUTQ and TCP_INFO); the fields it cannot read become -1 (0
// for appLimited).  Returns 1 when the queue could be read, else 0.
int32_t vnc_rateReadSocket(int32_t sock, VncRateSample* sample);

struct VncRate {
    int64_t anchorUs;            // start of the interval being measured; -1: none yet
    uint64_t anchorDelivered;    // bytes delivered at its start
    int32_t anchorBacklogged;    // the socket held bytes at its start
    int32_t intervalBacklogged;  // and at every sample since
    int64_t linkRate;            // bytes/s over full intervals; 0: none measured
    int64_t leastRate;           // bytes/s the link carried at least
    int64_t kernelRate;          // the kernel's latest estimate with data waiting; 0: none
};

// Least interval over which bytes over time are taken.
constexpr int64_t VNC_RATE_INTERVAL_US = 50000;

void vnc_rateInit(VncRate* rate);

// Notes one sample (samples in time order).
void vnc_rateNote(VncRate* rate, const VncRateSample& sample);

// The estimate in bytes per second; 0 while nothing is known.
int64_t vnc_rateBytesPerSecond(const VncRate& rate);

// What the step choice looks at for one area in motion.
struct VncStepInput {
    int64_t linkBytesPerSecond;  // the viewer's throughput (0: unknown)
    int64_t areaBytes;           // bytes the area took on the wire in its latest update
    int32_t areaStep;            // the step it was sent at
    double framesPerSecond;      // how often the area changes
};

// Share of the link the areas in motion may take: the rest is for the
// other changes and for the estimate's error.
constexpr double VNC_RATE_MOTION_SHARE = 0.8;
// A finer step is taken back only when it needs at most this share of the
// budget.
constexpr double VNC_RATE_FINER_MARGIN = 0.7;

// The bytes the area would take at step, from what it took at its own
// step (the steps' typical sizes relative to the exact picture, from video
// and photo frames).
int64_t vnc_rateBytesAtStep(int64_t areaBytes, int32_t areaStep, int32_t step);

// The reduction step (0 = exact .. VNC_REDUCE_STEPS-1) for the area's next
// update, given the step in use now.  Unknown throughput or an area of no
// bytes: step 0.
int32_t vnc_chooseStep(int32_t currentStep, const VncStepInput& input);
