#include "vnc/vnc_rate.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "vnc/vnc_reduce.h"

namespace {

// Typical deflated size of each step against the exact picture, rounded up
// from the video and photo frames of the reduction's tests (32 bits a
// pixel): a prediction, corrected every update by what the area really took.
constexpr double stepSize[VNC_REDUCE_STEPS] = {1.0, 0.6, 0.2, 0.06, 0.03};

}  // namespace

int32_t vnc_rateReadSocket(int32_t sock, VncRateSample* sample)
{
    int queued = 0;
    sample->bytesQueued = ioctl(sock, SIOCOUTQ, &queued) == 0 ? queued : -1;
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    sample->deliveryRate = -1;
    sample->appLimited = 0;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
        sample->deliveryRate = static_cast<int64_t>(info.tcpi_delivery_rate);
        sample->appLimited = info.tcpi_delivery_rate_app_limited;
    }
    return sample->bytesQueued >= 0 ? 1 : 0;
}

void vnc_rateInit(VncRate* rate)
{
    std::memset(rate, 0, sizeof *rate);
    rate->anchorUs = -1;
}

void vnc_rateNote(VncRate* rate, const VncRateSample& sample)
{
    const bool backlogged = sample.bytesQueued > 0;
    const uint64_t queued = static_cast<uint64_t>(std::max<int64_t>(0, sample.bytesQueued));
    const uint64_t delivered = sample.bytesTaken > queued ? sample.bytesTaken - queued : 0;
    if (sample.deliveryRate > 0 && !sample.appLimited)
        rate->kernelRate = sample.deliveryRate;
    if (rate->anchorUs < 0) {
        rate->anchorUs = sample.nowUs;
        rate->anchorDelivered = delivered;
        rate->anchorBacklogged = backlogged;
        rate->intervalBacklogged = backlogged;
        return;
    }
    rate->intervalBacklogged = rate->intervalBacklogged && backlogged;
    const int64_t elapsed = sample.nowUs - rate->anchorUs;
    if (elapsed < VNC_RATE_INTERVAL_US)
        return;
    const uint64_t bytes = delivered > rate->anchorDelivered ? delivered - rate->anchorDelivered
                                                             : 0;
    const int64_t measured =
        static_cast<int64_t>(static_cast<double>(bytes) * 1e6 / static_cast<double>(elapsed));
    if (rate->anchorBacklogged && rate->intervalBacklogged) {
        // The link was the limit: average over the recent intervals.
        rate->linkRate = rate->linkRate == 0 ? measured
                                             : rate->linkRate + (measured - rate->linkRate) / 4;
    } else {
        // The socket ran empty: the link carried at least this much.
        rate->leastRate = std::max(rate->leastRate, measured);
        if (rate->linkRate > 0 && measured > rate->linkRate)
            rate->linkRate = measured;
    }
    rate->anchorUs = sample.nowUs;
    rate->anchorDelivered = delivered;
    rate->anchorBacklogged = backlogged;
    rate->intervalBacklogged = backlogged;
}

int64_t vnc_rateBytesPerSecond(const VncRate& rate)
{
    if (rate.linkRate > 0)
        return rate.linkRate;
    return std::max(rate.leastRate, rate.kernelRate);
}

int64_t vnc_rateBytesAtStep(int64_t areaBytes, int32_t areaStep, int32_t step)
{
    const int32_t from = std::clamp(areaStep, 0, VNC_REDUCE_STEPS - 1);
    const int32_t to = std::clamp(step, 0, VNC_REDUCE_STEPS - 1);
    return std::llround(static_cast<double>(areaBytes) * stepSize[to] / stepSize[from]);
}

int32_t vnc_chooseStep(int32_t currentStep, const VncStepInput& input)
{
    if (input.linkBytesPerSecond <= 0 || input.areaBytes <= 0 || input.framesPerSecond <= 0)
        return 0;
    const int32_t current = std::clamp(currentStep, 0, VNC_REDUCE_STEPS - 1);
    const double budget = static_cast<double>(input.linkBytesPerSecond) * VNC_RATE_MOTION_SHARE;
    for (int32_t step = 0; step < VNC_REDUCE_STEPS; ++step) {
        const double need =
            static_cast<double>(vnc_rateBytesAtStep(input.areaBytes, input.areaStep, step)) *
            input.framesPerSecond;
        const double allowed = step < current ? budget * VNC_RATE_FINER_MARGIN : budget;
        if (need <= allowed)
            return step;
    }
    return VNC_REDUCE_STEPS - 1;
}
