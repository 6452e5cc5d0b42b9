#include "vnc/vnc_burst.h"

#include <algorithm>

VncBurstConfig vnc_burstDefaults() { return {2000, 16000}; }

void vnc_burstInit(VncBurst* burst)
{
    burst->firstUs = -1;
    burst->lastUs = -1;
}

void vnc_burstNote(VncBurst* burst, int64_t nowUs)
{
    if (burst->firstUs < 0)
        burst->firstUs = nowUs;
    burst->lastUs = std::max(burst->lastUs, nowUs);
}

int64_t vnc_burstDueUs(const VncBurst& burst, const VncBurstConfig& config)
{
    if (burst.firstUs < 0)
        return -1;
    return std::min(burst.lastUs + config.quietUs, burst.firstUs + config.maxUs);
}

bool vnc_burstComplete(const VncBurst& burst, const VncBurstConfig& config, int64_t nowUs)
{
    const int64_t due = vnc_burstDueUs(burst, config);
    return due >= 0 && nowUs >= due;
}

void vnc_burstTake(VncBurst* burst) { vnc_burstInit(burst); }
