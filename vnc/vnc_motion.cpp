#include "vnc/vnc_motion.h"

#include <algorithm>
#include <bit>

VncMotionConfig vnc_motionDefaults(int32_t columns, int32_t rows)
{
    VncMotionConfig c{};
    c.columns = columns;
    c.rows = rows;
    c.tileWidth = 16;
    c.tileHeight = 50;
    c.history = 4;
    c.minChanged = 3;
    c.minAreaPixels = 160 * 120;
    c.refreshDelayMs = 300;
    return c;
}

void vnc_motionInit(VncMotion* motion, const VncMotionConfig& config)
{
    motion->config = config;
    motion->config.history = std::clamp(config.history, 1, 32);
    const size_t tiles = static_cast<size_t>(std::max(0, config.columns)) *
                         static_cast<size_t>(std::max(0, config.rows));
    motion->history.assign(tiles, 0);
    motion->lastChangeMs.assign(tiles, -1);
    motion->lossy.assign(tiles, 0);
    motion->region.assign(tiles, -1);
    motion->regionTiles.clear();
    motion->stack.clear();
}

namespace {

bool motion_isMoving(const VncMotion& m, size_t tile)
{
    const uint32_t window = m.config.history >= 32 ? 0xFFFFFFFFu : (1u << m.config.history) - 1u;
    return std::popcount(m.history[tile] & window) >= m.config.minChanged;
}

// Labels the 4-connected regions of changed tiles and counts their tiles.
void motion_findRegions(VncMotion* m, const uint8_t* changed)
{
    const int32_t columns = m->config.columns;
    const int32_t rows = m->config.rows;
    std::fill(m->region.begin(), m->region.end(), -1);
    m->regionTiles.clear();
    for (int32_t start = 0; start < columns * rows; ++start) {
        if (!changed[start] || m->region[static_cast<size_t>(start)] >= 0)
            continue;
        const int32_t label = static_cast<int32_t>(m->regionTiles.size());
        int32_t count = 0;
        m->stack.assign(1, start);
        m->region[static_cast<size_t>(start)] = label;
        while (!m->stack.empty()) {
            const int32_t t = m->stack.back();
            m->stack.pop_back();
            ++count;
            const int32_t x = t % columns;
            const int32_t y = t / columns;
            const int32_t next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& n : next) {
                if (n[0] < 0 || n[0] >= columns || n[1] < 0 || n[1] >= rows)
                    continue;
                const int32_t u = n[1] * columns + n[0];
                if (changed[u] && m->region[static_cast<size_t>(u)] < 0) {
                    m->region[static_cast<size_t>(u)] = label;
                    m->stack.push_back(u);
                }
            }
        }
        m->regionTiles.push_back(count);
    }
}

}  // namespace

int32_t vnc_motionNoteUpdate(VncMotion* motion, const uint8_t* changed, int64_t nowMs,
                             uint8_t* inMotion)
{
    VncMotion& m = *motion;
    motion_findRegions(&m, changed);
    const int64_t tileArea = static_cast<int64_t>(m.config.tileWidth) * m.config.tileHeight;
    int32_t moving = 0;
    for (size_t t = 0; t < m.history.size(); ++t) {
        bool large = false;
        if (changed[t]) {
            m.lastChangeMs[t] = nowMs;
            large = static_cast<int64_t>(m.regionTiles[static_cast<size_t>(m.region[t])]) *
                        tileArea >=
                    m.config.minAreaPixels;
        }
        m.history[t] = m.history[t] << 1 | (large ? 1u : 0u);
        const bool isMoving = motion_isMoving(m, t);
        moving += isMoving ? 1 : 0;
        if (inMotion != nullptr)
            inMotion[t] = isMoving ? 1 : 0;
    }
    return moving;
}

bool vnc_motionInMotionAt(const VncMotion& motion, int32_t column, int32_t row)
{
    if (column < 0 || row < 0 || column >= motion.config.columns || row >= motion.config.rows)
        return false;
    return motion_isMoving(motion, static_cast<size_t>(row) * motion.config.columns + column);
}

void vnc_motionNoteSent(VncMotion* motion, const uint8_t* sent)
{
    for (size_t t = 0; t < motion->lossy.size(); ++t) {
        if (sent[t] == VNC_SENT_LOSSY)
            motion->lossy[t] = 1;
        else if (sent[t] == VNC_SENT_EXACT)
            motion->lossy[t] = 0;
    }
}

int32_t vnc_motionRefreshDue(const VncMotion& motion, int64_t nowMs, uint8_t* due)
{
    int32_t count = 0;
    for (size_t t = 0; t < motion.lossy.size(); ++t) {
        const bool isDue = motion.lossy[t] &&
                           nowMs - motion.lastChangeMs[t] >= motion.config.refreshDelayMs;
        due[t] = isDue ? 1 : 0;
        count += isDue ? 1 : 0;
    }
    return count;
}

int64_t vnc_motionNextRefreshMs(const VncMotion& motion)
{
    int64_t next = -1;
    for (size_t t = 0; t < motion.lossy.size(); ++t) {
        if (!motion.lossy[t])
            continue;
        const int64_t when = motion.lastChangeMs[t] + motion.config.refreshDelayMs;
        if (next < 0 || when < next)
            next = when;
    }
    return next;
}
