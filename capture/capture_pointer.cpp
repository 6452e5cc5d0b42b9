// The pointer drawn over the captured picture: a premultiplied ARGB image
// blended into the capture layout, and the pace at which a source reads
// the pointer's position.
#include <algorithm>

#include "capture/capture_frames.h"
#include "capture/capture_pointer.h"

void capture_blendPointer(uint8_t* dst, int32_t dstPitch, const CaptureRect& clip,
                          const uint32_t* argb, int32_t width, int32_t height, int32_t left,
                          int32_t top)
{
    const int32_t x0 = std::max(clip.left, left);
    const int32_t y0 = std::max(clip.top, top);
    const int32_t x1 = std::min<int64_t>(clip.right, int64_t{left} + width);
    const int32_t y1 = std::min<int64_t>(clip.bottom, int64_t{top} + height);
    for (int32_t y = y0; y < y1; ++y) {
        const uint32_t* src = argb + static_cast<size_t>(y - top) * width + (x0 - left);
        uint8_t* out = dst + static_cast<size_t>(y) * dstPitch + static_cast<size_t>(x0) * 4;
        for (int32_t x = x0; x < x1; ++x, ++src, out += 4) {
            const uint32_t pixel = *src;
            const uint32_t alpha = pixel >> 24;
            if (alpha == 0 && (pixel & 0xffffff) == 0) {
                continue;
            }
            // Premultiplied "over": out = src + out * (255 - alpha) / 255,
            // the division rounded exactly; a channel above alpha (a
            // malformed image) saturates.
            const uint32_t keep = 255 - alpha;
            for (int32_t c = 0; c < 3; ++c) {
                const uint32_t s = (pixel >> (8 * c)) & 0xff;
                const uint32_t d = out[c] * keep;
                const uint32_t v = s + ((d + 128 + ((d + 128) >> 8)) >> 8);
                out[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
            }
        }
    }
}

int32_t capture_pointerPaceWantsRead(CapturePointerPace* pace, int64_t nowMs, int32_t ticked,
                                     int32_t motion)
{
    if (motion) {
        pace->lastMoveMs = nowMs;
        pace->moving = 1;
    }
    if (ticked) {
        return 1;
    }
    // While the pointer moves every pass reads it (the engine takes the
    // news just before it sends an update, so the update gets the newest
    // position, also of a pointer that is warped and not moved by a
    // device), at most every CAPTURE_POINTER_MIN_READ_MS.
    const bool moving = motion != 0 ||
                        capture_pointerPacePeriod(*pace, nowMs) == CAPTURE_POINTER_FAST_MS;
    const bool due = pace->read == 0 || nowMs - pace->lastReadMs >= CAPTURE_POINTER_MIN_READ_MS;
    return moving && due ? 1 : 0;
}

void capture_pointerPaceRead(CapturePointerPace* pace, int64_t nowMs, int32_t moved)
{
    pace->lastReadMs = nowMs;
    pace->read = 1;
    if (moved) {
        pace->lastMoveMs = nowMs;
        pace->moving = 1;
    }
}

int32_t capture_pointerPacePeriod(const CapturePointerPace& pace, int64_t nowMs)
{
    return pace.moving && nowMs - pace.lastMoveMs < CAPTURE_POINTER_HOLD_MS
               ? CAPTURE_POINTER_FAST_MS
               : CAPTURE_POINTER_SLOW_MS;
}
