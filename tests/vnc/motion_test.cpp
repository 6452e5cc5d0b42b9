// Motion, refresh and the burst gate as tables of change histories: which
// tiles count as in motion after a run of updates, when the exact refresh
// of a lossy tile comes due, and when a burst of change reports leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vnc/vnc_burst.h"
#include "vnc/vnc_motion.h"

namespace {

// A grid of the engine's tiles: 60 x 16 tiles of 16 x 50 pixels (960 x 800).
constexpr int32_t COLUMNS = 60;
constexpr int32_t ROWS = 16;

struct Area {
    int32_t column, row, columns, rows;  // in tiles
};

std::vector<uint8_t> marks(std::initializer_list<Area> areas)
{
    std::vector<uint8_t> m(COLUMNS * ROWS, 0);
    for (const Area& a : areas)
        for (int32_t y = a.row; y < a.row + a.rows; ++y)
            for (int32_t x = a.column; x < a.column + a.columns; ++x)
                m[static_cast<size_t>(y) * COLUMNS + x] = 1;
    return m;
}

// A 640 x 360 video: 40 x 8 tiles.  A glyph and a cursor: one tile.  A
// menu's highlight moving down: 13 tiles in one or two bands.  A menu
// that opens: a 200 x 300 region once.
const Area video = {20, 4, 40, 8};
const Area glyph = {3, 2, 1, 1};
const Area cursor = {10, 10, 1, 1};
const Area highlightA = {40, 1, 13, 1};
const Area highlightB = {40, 1, 13, 2};
const Area menu = {40, 1, 13, 6};

struct MotionCase {
    const char* name;
    std::vector<std::vector<uint8_t>> updates;         // change marks of each update
    std::vector<std::pair<int32_t, int32_t>> moving;   // tiles that must be in motion
    std::vector<std::pair<int32_t, int32_t>> resting;  // tiles that must not
    int32_t movingCount;                               // tiles in motion after the last update
};

const std::vector<uint8_t> none = marks({});

const MotionCase motionCases[] = {
    {"VideoInEveryUpdate",
     {marks({video}), marks({video}), marks({video})},
     {{20, 4}, {59, 11}, {40, 8}},
     {{19, 4}, {20, 3}, {3, 2}},
     40 * 8},
    {"VideoNeedsThreeOfFourUpdates", {marks({video}), marks({video})}, {}, {{20, 4}, {40, 8}}, 0},
    {"VideoWithTypingBetweenFrames",
     {marks({video}), marks({glyph}), marks({video}), marks({video, glyph})},
     {{20, 4}, {59, 11}},
     {{3, 2}},
     40 * 8},
    {"VideoThatStopped",
     {marks({video}), marks({video}), marks({video}), marks({glyph}), marks({glyph})},
     {},
     {{20, 4}, {3, 2}},
     0},
    {"TypingInEveryUpdateNeverMoves",
     {marks({glyph}), marks({glyph}), marks({glyph}), marks({glyph}), marks({glyph})},
     {},
     {{3, 2}},
     0},
    {"CursorAndHighlightNeverMove",
     {marks({cursor, highlightA}), marks({cursor, highlightB}), marks({cursor, highlightA}),
      marks({cursor, highlightB})},
     {},
     {{10, 10}, {40, 1}, {52, 2}},
     0},
    {"MenuThatOpensOnce",
     {marks({menu}), marks({highlightA}), marks({highlightB}), marks({highlightA})},
     {},
     {{40, 1}, {45, 5}},
     0},
    {"SmallChangesBesideTheVideoStayOut",
     {marks({video, cursor}), marks({video, cursor}), marks({video, cursor})},
     {{20, 4}},
     {{10, 10}},
     40 * 8},
    // A glyph typed into the video's edge joins its region: it moves with it.
    {"TileJoinedToTheVideoMovesWithIt",
     {marks({video, {19, 4, 1, 1}}), marks({video, {19, 4, 1, 1}}), marks({video, {19, 4, 1, 1}})},
     {{19, 4}},
     {{18, 4}},
     40 * 8 + 1},
};

class MotionHistory : public ::testing::TestWithParam<MotionCase> {};

TEST_P(MotionHistory, TilesInMotionAfterTheUpdates)
{
    const MotionCase& c = GetParam();
    VncMotion motion;
    vnc_motionInit(&motion, vnc_motionDefaults(COLUMNS, ROWS));
    std::vector<uint8_t> inMotion(COLUMNS * ROWS, 7);
    int32_t count = -1;
    int64_t now = 0;
    for (const auto& update : c.updates) {
        count = vnc_motionNoteUpdate(&motion, update.data(), now, inMotion.data());
        now += 40;
    }
    EXPECT_EQ(count, c.movingCount);
    int32_t marked = 0;
    for (size_t t = 0; t < inMotion.size(); ++t) {
        ASSERT_LE(inMotion[t], 1);
        marked += inMotion[t];
        EXPECT_EQ(inMotion[t] != 0, vnc_motionInMotionAt(motion, static_cast<int32_t>(t % COLUMNS),
                                                         static_cast<int32_t>(t / COLUMNS)));
    }
    EXPECT_EQ(marked, c.movingCount);
    for (const auto& [x, y] : c.moving)
        EXPECT_TRUE(vnc_motionInMotionAt(motion, x, y)) << x << "," << y;
    for (const auto& [x, y] : c.resting)
        EXPECT_FALSE(vnc_motionInMotionAt(motion, x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Motion, MotionHistory, ::testing::ValuesIn(motionCases),
                         [](const ::testing::TestParamInfo<MotionCase>& p) {
                             return std::string(p.param.name);
                         });

// The refresh of a lossy tile, as a history of (time, change, sending)
// steps: each checks the tiles due at its time, and the time the next
// refresh comes due.
struct RefreshStep {
    int64_t ms;
    bool changed;     // the tile changed (an update noted at ms)
    uint8_t sent;     // how the tile went out at ms (after the check)
    bool due;         // due at ms, before the sending
    int64_t nextDue;  // vnc_motionNextRefreshMs after the step
};

struct RefreshCase {
    const char* name;
    std::vector<RefreshStep> steps;
};

const RefreshCase refreshCases[] = {
    // Changed at 0, its lossy update left at 250: due at 300 (its last
    // change), not at 550 (its sending).
    {"DueAfterTheLastChangeNotTheSending",
     {{0, true, VNC_SENT_NONE, false, -1},
      {250, false, VNC_SENT_LOSSY, false, 300},
      {299, false, VNC_SENT_NONE, false, 300},
      {300, false, VNC_SENT_EXACT, true, -1},
      {1000, false, VNC_SENT_NONE, false, -1}}},
    // A slow update: it left 700 ms after the change, so the tile is due at
    // once.
    {"SlowUpdateIsDueAtOnce",
     {{0, true, VNC_SENT_NONE, false, -1},
      {700, false, VNC_SENT_LOSSY, false, 300},
      {700, false, VNC_SENT_EXACT, true, -1}}},
    // Still changing every 40 ms: never due, each change moves it on.
    {"KeepsChangingNeverDue",
     {{0, true, VNC_SENT_LOSSY, false, 300},
      {240, true, VNC_SENT_LOSSY, false, 540},
      {280, true, VNC_SENT_NONE, false, 580},
      {320, true, VNC_SENT_LOSSY, false, 620},
      {560, false, VNC_SENT_NONE, false, 620},
      {620, false, VNC_SENT_NONE, true, 620}}},
    // Sent exactly after a lossy sending (motion ended): nothing is due.
    {"ExactSendingCancels",
     {{0, true, VNC_SENT_LOSSY, false, 300},
      {100, true, VNC_SENT_EXACT, false, -1},
      {500, false, VNC_SENT_NONE, false, -1}}},
    // Exact tiles never come due, however old.
    {"ExactTileNeverDue",
     {{0, true, VNC_SENT_EXACT, false, -1}, {5000, false, VNC_SENT_NONE, false, -1}}},
};

class MotionRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(MotionRefresh, DueTimes)
{
    VncMotion motion;
    vnc_motionInit(&motion, vnc_motionDefaults(COLUMNS, ROWS));
    // The tile under test is (30, 8); the others stay at rest and exact.
    const size_t tile = 8 * COLUMNS + 30;
    std::vector<uint8_t> due(COLUMNS * ROWS);
    for (const RefreshStep& s : GetParam().steps) {
        SCOPED_TRACE(s.ms);
        if (s.changed) {
            std::vector<uint8_t> changed(COLUMNS * ROWS, 0);
            changed[tile] = 1;
            vnc_motionNoteUpdate(&motion, changed.data(), s.ms, nullptr);
        }
        const int32_t count = vnc_motionRefreshDue(motion, s.ms, due.data());
        EXPECT_EQ(due[tile] != 0, s.due);
        EXPECT_EQ(count, s.due ? 1 : 0);
        std::vector<uint8_t> sent(COLUMNS * ROWS, VNC_SENT_NONE);
        sent[tile] = s.sent;
        vnc_motionNoteSent(&motion, sent.data());
        EXPECT_EQ(vnc_motionNextRefreshMs(motion), s.nextDue);
    }
}

INSTANTIATE_TEST_SUITE_P(Refresh, MotionRefresh, ::testing::ValuesIn(refreshCases),
                         [](const ::testing::TestParamInfo<RefreshCase>& p) {
                             return std::string(p.param.name);
                         });

// Two lossy tiles: the earlier last change comes due first, each alone.
TEST(MotionRefresh, EachTileByItsOwnLastChange)
{
    VncMotion motion;
    vnc_motionInit(&motion, vnc_motionDefaults(COLUMNS, ROWS));
    std::vector<uint8_t> changed = marks({{1, 1, 1, 1}, {2, 2, 1, 1}});
    vnc_motionNoteUpdate(&motion, changed.data(), 100, nullptr);
    changed = marks({{2, 2, 1, 1}});
    vnc_motionNoteUpdate(&motion, changed.data(), 200, nullptr);
    const std::vector<uint8_t> lossy = [] {
        std::vector<uint8_t> s = marks({{1, 1, 1, 1}, {2, 2, 1, 1}});
        for (auto& v : s)
            v = v ? VNC_SENT_LOSSY : VNC_SENT_NONE;
        return s;
    }();
    vnc_motionNoteSent(&motion, lossy.data());
    EXPECT_EQ(vnc_motionNextRefreshMs(motion), 400);
    std::vector<uint8_t> due(COLUMNS * ROWS);
    EXPECT_EQ(vnc_motionRefreshDue(motion, 450, due.data()), 1);
    EXPECT_EQ(due, marks({{1, 1, 1, 1}}));
    EXPECT_EQ(vnc_motionRefreshDue(motion, 500, due.data()), 2);
}

// The burst gate over the times of change reports (us): the times the
// bursts leave, when the engine serves a burst as soon as it is complete,
// and how many bursts the gate counted in the second up to the last report.
struct BurstCase {
    const char* name;
    std::vector<int64_t> reports;
    std::vector<int64_t> served;
    int32_t perSecond;
};

const BurstCase burstCases[] = {
    // A typed glyph: one report, served 2 ms later.
    {"KeystrokeAlone", {1000}, {3000}, 1},
    // A 640 x 360 frame in four requests of 100 rows, 0.4 ms apart: one
    // update after the last piece.
    {"FrameInPieces", {0, 400, 800, 1200}, {3200}, 1},
    // Two frames 40 ms apart: two updates, each whole.
    {"TwoFrames", {0, 500, 1000, 40000, 40500, 41000}, {3000, 43000}, 2},
    // Reports that never pause for 2 ms: cut 16 ms after the first, then
    // gathered afresh.
    {"EndlessStream",
     {0, 1500, 3000, 4500, 6000, 7500, 9000, 10500, 12000, 13500, 15000, 16500, 18000},
     {16000, 20000},
     2},
    // Typing at 10 per second: every glyph alone, each after 2 ms.
    {"Typing", {0, 100000, 200000}, {2000, 102000, 202000}, 3},
};

class BurstGate : public ::testing::TestWithParam<BurstCase> {};

TEST_P(BurstGate, BurstsLeaveWhole)
{
    const BurstCase& c = GetParam();
    VncBurst burst;
    vnc_burstInit(&burst, vnc_burstDefaults());
    EXPECT_EQ(vnc_burstDueUs(burst), -1);
    std::vector<int64_t> served;
    // Events in time order: before each report, a burst that has come due
    // is served at its due time.
    for (const int64_t report : c.reports) {
        const int64_t due = vnc_burstDueUs(burst);
        if (due >= 0 && due <= report) {
            EXPECT_FALSE(vnc_burstComplete(burst, due - 1));
            EXPECT_TRUE(vnc_burstComplete(burst, due));
            served.push_back(due);
            vnc_burstTake(&burst);
        }
        vnc_burstNote(&burst, report);
    }
    EXPECT_EQ(vnc_burstsPerSecond(burst, c.reports.back()), c.perSecond);
    const int64_t due = vnc_burstDueUs(burst);
    if (due >= 0) {
        served.push_back(due);
        vnc_burstTake(&burst);
    }
    EXPECT_EQ(served, c.served);
    EXPECT_FALSE(vnc_burstComplete(burst, 1 << 30));
}

INSTANTIATE_TEST_SUITE_P(Burst, BurstGate, ::testing::ValuesIn(burstCases),
                         [](const ::testing::TestParamInfo<BurstCase>& p) {
                             return std::string(p.param.name);
                         });

// The rate of bursts counts what the screen does, served or not: a slow
// link that serves one update a second still sees a video's 25 frames.
struct BurstRateCase {
    const char* name;
    int64_t periodUs;   // a burst every periodUs ...
    int32_t pieces;     // ... of this many reports 400 us apart
    int64_t untilUs;    // for this long
    int32_t perSecond;  // bursts counted in the last second
};

const BurstRateCase burstRateCases[] = {
    {"VideoAt25", 40000, 4, 3000000, 25},
    {"FullVideoAt30", 33333, 11, 3000000, 30},
    {"TypingAt10", 100000, 1, 3000000, 10},
    // Reports every millisecond without a pause: one burst per 16 ms bound.
    {"EndlessStream", 1000, 1, 1000000, 63},
};

class BurstRate : public ::testing::TestWithParam<BurstRateCase> {};

TEST_P(BurstRate, CountsTheScreensBursts)
{
    const BurstRateCase& c = GetParam();
    VncBurst burst;
    vnc_burstInit(&burst, vnc_burstDefaults());
    EXPECT_EQ(vnc_burstsPerSecond(burst, 0), 0);
    int64_t last = 0;
    for (int64_t t = 0; t < c.untilUs; t += c.periodUs)
        for (int32_t i = 0; i < c.pieces; ++i) {
            last = t + i * 400;
            vnc_burstNote(&burst, last);
        }
    // Nothing served all along.
    EXPECT_EQ(vnc_burstsPerSecond(burst, last), c.perSecond);
    // A second later, none.
    EXPECT_EQ(vnc_burstsPerSecond(burst, last + 1000000), 0);
}

INSTANTIATE_TEST_SUITE_P(Burst, BurstRate, ::testing::ValuesIn(burstRateCases),
                         [](const ::testing::TestParamInfo<BurstRateCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
