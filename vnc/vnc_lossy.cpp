#include "vnc/vnc_lossy.h"

#include <algorithm>

#include "vnc/vnc_engine.h"
#include "vnc/vnc_reduce.h"

namespace {

bool lossyAllowed = true;

int32_t vnc_tilesAcross(const VncLossy& l) { return l.motion.config.columns; }
int32_t vnc_tilesDown(const VncLossy& l) { return l.motion.config.rows; }

// The tiles a rectangle (not empty) lies on: columns [c0, c1], rows [r0, r1].
struct TileSpan {
    int32_t c0, c1, r0, r1;
};
TileSpan vnc_tileSpan(const VncLossy& l, const VncRect& r)
{
    const int32_t across = vnc_tilesAcross(l);
    const int32_t down = vnc_tilesDown(l);
    return TileSpan{std::clamp(r.x / VNC_TILE_COLUMNS, 0, across - 1),
                    std::clamp((r.x + r.width - 1) / VNC_TILE_COLUMNS, 0, across - 1),
                    std::clamp(r.y / VNC_BAND_ROWS, 0, down - 1),
                    std::clamp((r.y + r.height - 1) / VNC_BAND_ROWS, 0, down - 1)};
}

// The finest step whose bytes, at the rate the screen changes, fit the
// share of the link the motion may take; a finer step than the current one
// must fit with a margin.  The bytes of a step are those it last took, or,
// for a step not tried yet, predicted from the latest sending.
int32_t vnc_lossyChooseStep(const VncLossy& l, int64_t linkBytesPerSecond, int32_t framesPerSecond)
{
    if (linkBytesPerSecond <= 0 || l.motionBytes <= 0 || framesPerSecond <= 0)
        return 0;
    const double budget = static_cast<double>(linkBytesPerSecond) * VNC_RATE_MOTION_SHARE;
    for (int32_t step = 0; step < VNC_REDUCE_STEPS; ++step) {
        const int64_t bytes = l.bytesAtStep[step] > 0
                                  ? l.bytesAtStep[step]
                                  : vnc_rateBytesAtStep(l.motionBytes, l.motionStep, step);
        const double need = static_cast<double>(bytes) * framesPerSecond;
        const double allowed = step < l.step ? budget * VNC_RATE_FINER_MARGIN : budget;
        if (need <= allowed)
            return step;
    }
    return VNC_REDUCE_STEPS - 1;
}

}  // namespace

void vnc_setLossyAllowed(bool allowed) { lossyAllowed = allowed; }
bool vnc_lossyAllowed() { return lossyAllowed; }

void vnc_lossyStart(VncLossy* lossy, int32_t width, int32_t height, bool enabled)
{
    const int32_t columns = std::max(1, (width + VNC_TILE_COLUMNS - 1) / VNC_TILE_COLUMNS);
    const int32_t rows = std::max(1, (height + VNC_BAND_ROWS - 1) / VNC_BAND_ROWS);
    if (!lossy->ready || lossy->width != width || lossy->height != height) {
        *lossy = VncLossy{};
        vnc_motionInit(&lossy->motion, vnc_motionDefaults(columns, rows));
        vnc_rateInit(&lossy->rate);
        lossy->width = width;
        lossy->height = height;
        lossy->ready = true;
    }
    lossy->enabled = enabled && lossyAllowed;
    if (!lossy->enabled)
        lossy->step = 0;
}

void vnc_lossyNoteUpdate(VncLossy* lossy, const std::vector<VncRect>& changed, int64_t nowMs,
                         int32_t framesPerSecond)
{
    if (!lossy->ready)
        return;
    const int32_t across = vnc_tilesAcross(*lossy);
    const int32_t down = vnc_tilesDown(*lossy);
    const size_t tiles = static_cast<size_t>(across) * static_cast<size_t>(down);
    lossy->changed.assign(tiles, 0);
    lossy->inMotion.assign(tiles, 0);
    for (const VncRect& r : changed) {
        if (r.width <= 0 || r.height <= 0)
            continue;
        const TileSpan t = vnc_tileSpan(*lossy, r);
        for (int32_t row = t.r0; row <= t.r1; ++row)
            std::fill(lossy->changed.begin() + row * across + t.c0,
                      lossy->changed.begin() + row * across + t.c1 + 1, 1);
    }
    const int32_t moving =
        vnc_motionNoteUpdate(&lossy->motion, lossy->changed.data(), nowMs, lossy->inMotion.data());
    lossy->updateMotionBytes = 0;
    if (!lossy->enabled || moving == 0) {
        // What the last motion took says nothing of the next one (another
        // video, another size): it starts exact and is measured afresh.
        lossy->step = 0;
        lossy->motionBytes = 0;
        std::fill(std::begin(lossy->bytesAtStep), std::end(lossy->bytesAtStep), 0);
        return;
    }
    lossy->step = vnc_lossyChooseStep(*lossy, vnc_rateBytesPerSecond(lossy->rate), framesPerSecond);
}

bool vnc_lossyReduce(VncLossy* lossy, const ClientPixelFormat& format, const VncRect& r,
                     uint8_t* pixels, int32_t stride, std::vector<VncRect>* reduced)
{
    if (!lossy->ready || !lossy->enabled || lossy->inMotion.empty() || r.width <= 0 ||
        r.height <= 0)
        return false;
    const VncReduction reduction = vnc_reduceStep(lossy->step);
    const int32_t across = vnc_tilesAcross(*lossy);
    const int32_t bytesPerPixel = format.bpp / 8;
    const TileSpan span = vnc_tileSpan(*lossy, r);
    bool any = false;
    for (int32_t row = span.r0; row <= span.r1; ++row) {
        // Runs of tiles in motion along the band, each reduced as one piece.
        int32_t column = span.c0;
        while (column <= span.c1) {
            if (lossy->inMotion[static_cast<size_t>(row * across + column)] == 0) {
                ++column;
                continue;
            }
            int32_t end = column;
            while (end + 1 <= span.c1 &&
                   lossy->inMotion[static_cast<size_t>(row * across + end + 1)] != 0)
                ++end;
            const int32_t left = std::max(r.x, column * VNC_TILE_COLUMNS);
            const int32_t right = std::min(r.x + r.width, (end + 1) * VNC_TILE_COLUMNS);
            const int32_t top = std::max(r.y, row * VNC_BAND_ROWS);
            const int32_t bottom = std::min(r.y + r.height, (row + 1) * VNC_BAND_ROWS);
            if (right > left && bottom > top && lossy->step > 0) {
                uint8_t* at = pixels +
                              static_cast<size_t>(top - r.y) * static_cast<size_t>(stride) +
                              static_cast<size_t>(left - r.x) * static_cast<size_t>(bytesPerPixel);
                vnc_reduceRect(format, reduction, at, stride, right - left, bottom - top, left,
                               top);
                if (reduced != nullptr)
                    reduced->push_back(VncRect{left, top, right - left, bottom - top});
            }
            any = any || (right > left && bottom > top);
            column = end + 1;
        }
    }
    return any;
}

bool vnc_lossyInMotion(const VncLossy& lossy, const VncRect& r)
{
    if (!lossy.ready || lossy.inMotion.empty() || r.width <= 0 || r.height <= 0)
        return false;
    const int32_t across = vnc_tilesAcross(lossy);
    const TileSpan span = vnc_tileSpan(lossy, r);
    for (int32_t row = span.r0; row <= span.r1; ++row)
        for (int32_t column = span.c0; column <= span.c1; ++column)
            if (lossy.inMotion[static_cast<size_t>(row * across + column)] != 0)
                return true;
    return false;
}

void vnc_lossyNoteMotionBytes(VncLossy* lossy, int64_t bytes)
{
    lossy->updateMotionBytes += bytes;
    lossy->motionBytes = lossy->updateMotionBytes;
    lossy->motionStep = lossy->step;
    lossy->bytesAtStep[lossy->step] = lossy->updateMotionBytes;
}

void vnc_lossyNoteSent(VncLossy* lossy, int32_t sock, int64_t bytes, bool full, int64_t nowUs)
{
    if (!lossy->ready || !lossy->enabled)
        return;
    lossy->bytesTaken += static_cast<uint64_t>(bytes);
    VncRateSample sample{nowUs, lossy->bytesTaken, 0, -1, 0};
    vnc_rateReadSocket(sock, &sample);
    // Only a socket that refused more shows the link as the limit: one that
    // took everything always holds the bytes in flight, whatever the link
    // could carry.  Otherwise the bytes it took count as delivered.  An
    // update that once filled the socket was limited by the link until its
    // last byte was taken.
    lossy->updateFull = lossy->updateFull || full;
    if (!lossy->updateFull)
        sample.bytesQueued = 0;
    else if (sample.bytesQueued <= 0)
        sample.bytesQueued = 1;
    vnc_rateNote(&lossy->rate, sample);
}

void vnc_lossyNoteQueueEmpty(VncLossy* lossy) { lossy->updateFull = false; }
