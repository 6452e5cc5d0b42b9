#include "vnc/vnc_burst.h"

#include <algorithm>

VncBurstConfig vnc_burstDefaults() { return {2000, 16000}; }

void vnc_burstInit(VncBurst* burst, const VncBurstConfig& config)
{
    *burst = VncBurst{};
    burst->config = config;
    burst->firstUs = -1;
    burst->lastUs = -1;
    burst->groupStartUs = -1;
    burst->groupLastUs = -1;
}

void vnc_burstNote(VncBurst* burst, int64_t nowUs)
{
    if (burst->firstUs < 0)
        burst->firstUs = nowUs;
    burst->lastUs = std::max(burst->lastUs, nowUs);

    const bool starts = burst->groupStartUs < 0 ||
                        nowUs - burst->groupLastUs >= burst->config.quietUs ||
                        nowUs - burst->groupStartUs >= burst->config.maxUs;
    if (starts) {
        burst->groupStartUs = nowUs;
        burst->starts[burst->startNext] = nowUs;
        burst->startNext = (burst->startNext + 1) % VNC_BURST_HISTORY;
        burst->startCount = std::min(burst->startCount + 1, VNC_BURST_HISTORY);
    }
    burst->groupLastUs = nowUs;
}

int64_t vnc_burstDueUs(const VncBurst& burst)
{
    if (burst.firstUs < 0)
        return -1;
    return std::min(burst.lastUs + burst.config.quietUs, burst.firstUs + burst.config.maxUs);
}

bool vnc_burstComplete(const VncBurst& burst, int64_t nowUs)
{
    const int64_t due = vnc_burstDueUs(burst);
    return due >= 0 && nowUs >= due;
}

void vnc_burstTake(VncBurst* burst)
{
    burst->firstUs = -1;
    burst->lastUs = -1;
}

int32_t vnc_burstsPerSecond(const VncBurst& burst, int64_t nowUs)
{
    int32_t count = 0;
    for (int32_t i = 0; i < burst.startCount; ++i) {
        const int64_t age = nowUs - burst.starts[i];
        count += age >= 0 && age < 1000000 ? 1 : 0;
    }
    return count;
}
