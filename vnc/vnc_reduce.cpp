#include "vnc/vnc_reduce.h"

#include <algorithm>
#include <cmath>

#include "vnc/vnc_engine.h"

namespace {

constexpr VncReduction reductionSteps[VNC_REDUCE_STEPS] = {{1, 8}, {1, 6}, {2, 6}, {4, 5}, {8, 4}};

uint32_t reduce_readPixel(const uint8_t* p, int32_t bytes, int32_t bigEndian)
{
    switch (bytes) {
    case 1:
        return p[0];
    case 2:
        return bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    default:
        return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                         : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
}

void reduce_writePixel(uint8_t* p, int32_t bytes, int32_t bigEndian, uint32_t v)
{
    switch (bytes) {
    case 1:
        p[0] = static_cast<uint8_t>(v);
        break;
    case 2:
        p[bigEndian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
        p[bigEndian ? 1 : 0] = static_cast<uint8_t>(v);
        break;
    default:
        for (int32_t i = 0; i < 4; ++i)
            p[bigEndian ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        break;
    }
}

struct Channel {
    uint32_t shift;
    uint32_t max;
};

// The value of a channel cut to `levels` levels: the middle of the level's
// span of values, so that the error stays within half a level.
uint32_t reduce_cut(uint32_t value, uint32_t max, uint32_t levels)
{
    const uint32_t span = max + 1;
    if (span <= levels)
        return value;
    const uint32_t level = value * levels / span;
    return std::min(max, (2 * level + 1) * span / (2 * levels));
}

}  // namespace

VncReduction vnc_reduceStep(int32_t step)
{
    return reductionSteps[std::clamp(step, 0, VNC_REDUCE_STEPS - 1)];
}

void vnc_reduceRect(const ClientPixelFormat& format, const VncReduction& reduction, uint8_t* pixels,
                    int32_t stride, int32_t width, int32_t height, int32_t originX, int32_t originY)
{
    const int32_t block = std::max(1, reduction.block);
    const uint32_t levels = reduction.channelBits >= 16 ? 65536u : 1u << reduction.channelBits;
    const Channel channels[3] = {
        {static_cast<uint32_t>(format.redShift), static_cast<uint32_t>(format.redMax)},
        {static_cast<uint32_t>(format.greenShift), static_cast<uint32_t>(format.greenMax)},
        {static_cast<uint32_t>(format.blueShift), static_cast<uint32_t>(format.blueMax)}};
    bool cuts = false;
    for (const Channel& c : channels)
        cuts = cuts || c.max + 1 > levels;
    if (block == 1 && !cuts)
        return;
    const int32_t bytes = format.bpp / 8;
    const int32_t bigEndian = format.bigEndian;
    // Block edges in rectangle coordinates: the first block may be cut short
    // so that the others lie on the screen's multiples of the block size.
    const int32_t firstW = block - ((originX % block) + block) % block;
    const int32_t firstH = block - ((originY % block) + block) % block;
    for (int32_t by = 0; by < height;) {
        const int32_t bh = std::min(by == 0 ? firstH : block, height - by);
        for (int32_t bx = 0; bx < width;) {
            const int32_t bw = std::min(bx == 0 ? firstW : block, width - bx);
            uint64_t sum[3] = {0, 0, 0};
            for (int32_t y = by; y < by + bh; ++y) {
                const uint8_t* p = pixels + static_cast<size_t>(y) * stride +
                                   static_cast<size_t>(bx) * bytes;
                for (int32_t x = 0; x < bw; ++x, p += bytes) {
                    const uint32_t v = reduce_readPixel(p, bytes, bigEndian);
                    for (int32_t k = 0; k < 3; ++k)
                        sum[k] += v >> channels[k].shift & channels[k].max;
                }
            }
            const uint64_t count = static_cast<uint64_t>(bw) * bh;
            uint32_t out = 0;
            for (int32_t k = 0; k < 3; ++k) {
                const uint32_t mean = static_cast<uint32_t>((sum[k] + count / 2) / count);
                out |= reduce_cut(mean, channels[k].max, levels) << channels[k].shift;
            }
            for (int32_t y = by; y < by + bh; ++y) {
                uint8_t* p = pixels + static_cast<size_t>(y) * stride +
                             static_cast<size_t>(bx) * bytes;
                for (int32_t x = 0; x < bw; ++x, p += bytes)
                    reduce_writePixel(p, bytes, bigEndian, out);
            }
            bx += bw;
        }
        by += bh;
    }
}

double vnc_psnr(const ClientPixelFormat& format, const uint8_t* a, int32_t strideA,
                const uint8_t* b, int32_t strideB, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return VNC_PSNR_EXACT;
    const int32_t bytes = format.bpp / 8;
    const Channel channels[3] = {
        {static_cast<uint32_t>(format.redShift), static_cast<uint32_t>(format.redMax)},
        {static_cast<uint32_t>(format.greenShift), static_cast<uint32_t>(format.greenMax)},
        {static_cast<uint32_t>(format.blueShift), static_cast<uint32_t>(format.blueMax)}};
    double squares = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* pa = a + static_cast<size_t>(y) * strideA;
        const uint8_t* pb = b + static_cast<size_t>(y) * strideB;
        for (int32_t x = 0; x < width; ++x, pa += bytes, pb += bytes) {
            const uint32_t va = reduce_readPixel(pa, bytes, format.bigEndian);
            const uint32_t vb = reduce_readPixel(pb, bytes, format.bigEndian);
            if (va == vb)
                continue;
            for (const Channel& c : channels) {
                if (c.max == 0)
                    continue;
                const double d = (static_cast<double>(va >> c.shift & c.max) -
                                  static_cast<double>(vb >> c.shift & c.max)) *
                                 255.0 / c.max;
                squares += d * d;
            }
        }
    }
    if (squares == 0)
        return VNC_PSNR_EXACT;
    const double mse = squares / (3.0 * width * height);
    return std::min(VNC_PSNR_EXACT, 10.0 * std::log10(255.0 * 255.0 / mse));
}
