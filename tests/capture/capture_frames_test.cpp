// Frames from a stream: the layouts compositors send converted to the
// capture layout, the hand-over between the receiving thread and the loop,
// and the choice of the screen source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_frames.h"
#include "capture/capture_pointer.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/capture/changes_text.h"

namespace {

// One pixel in each layout with red 0x11, green 0x22, blue 0x33 and the
// fourth byte 0x99; the capture layout is blue, green, red, 0.
struct OrderCase {
    const char* name;
    int32_t order;
    uint8_t bytes[4];
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

const OrderCase orderCases[] = {
    {"BGRx", CAPTURE_ORDER_BGRX, {0x33, 0x22, 0x11, 0x99}},
    {"RGBx", CAPTURE_ORDER_RGBX, {0x11, 0x22, 0x33, 0x99}},
    {"xRGB", CAPTURE_ORDER_XRGB, {0x99, 0x11, 0x22, 0x33}},
    {"xBGR", CAPTURE_ORDER_XBGR, {0x99, 0x33, 0x22, 0x11}},
};

class ConvertRows : public testing::TestWithParam<OrderCase> {};

TEST_P(ConvertRows, EveryPixelLandsInTheCaptureLayoutAndPaddingIsNotCopied)
{
    const OrderCase& c = GetParam();
    // 3 x 2 pixels; the source rows are 20 bytes apart, the target's 16 + 8.
    constexpr int32_t W = 3, H = 2, SRC_STRIDE = 20, DST_PITCH = 24;
    std::vector<uint8_t> src(SRC_STRIDE * H, 0xEE);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int32_t b = 0; b < 4; ++b)
                // Each pixel differs: the colour bytes are offset by x + 3y.
                src[y * SRC_STRIDE + x * 4 + b] =
                    static_cast<uint8_t>(c.bytes[b] + (c.bytes[b] == 0x99 ? 0 : x + 3 * y));
    std::vector<uint8_t> dst(DST_PITCH * H, 0x5A);
    capture_convertRows(src.data(), SRC_STRIDE, c.order, dst.data(), DST_PITCH, W, H);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            const uint8_t* p = &dst[y * DST_PITCH + x * 4];
            const uint8_t step = static_cast<uint8_t>(x + 3 * y);
            EXPECT_EQ(p[0], 0x33 + step) << x << "," << y;
            EXPECT_EQ(p[1], 0x22 + step) << x << "," << y;
            EXPECT_EQ(p[2], 0x11 + step) << x << "," << y;
            EXPECT_EQ(p[3], 0) << x << "," << y;
        }
        for (int32_t b = W * 4; b < DST_PITCH; ++b)
            EXPECT_EQ(dst[y * DST_PITCH + b], 0x5A) << "row " << y << " byte " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConvertRows, testing::ValuesIn(orderCases),
                         [](const testing::TestParamInfo<OrderCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST(FrameMailbox, ChangesGatherUntilTakenAndTheFirstFrameIsUnknown)
{
    FrameMailbox box;
    ASSERT_TRUE(box.allocate(8, 4));
    // Before any frame the newest is black, and everything is unknown.
    const uint8_t* black = box.pinNewest();
    ASSERT_NE(black, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(black, black + 8 * 4 * 4), std::vector<uint8_t>(128, 0));
    CaptureChanges changes = {};
    box.takeChanges(&changes);
    EXPECT_EQ(changesText(changes), "unknown");

    CaptureChanges first = {};
    capture_addChange(&first, CaptureRect{1, 1, 3, 2});
    CaptureChanges second = {};
    capture_addChange(&second, CaptureRect{5, 0, 8, 4});
    ASSERT_NE(box.writeImage(), nullptr);
    box.publish(first);
    ASSERT_NE(box.writeImage(), nullptr);
    box.publish(second);
    changes = CaptureChanges{};
    box.takeChanges(&changes);
    EXPECT_EQ(changesText(changes), "1,1,3,2 5,0,8,4");
    changes = CaptureChanges{};
    box.takeChanges(&changes);
    EXPECT_EQ(changesText(changes), "");

    // A frame of unknown change hides the rectangles that came with others.
    ASSERT_NE(box.writeImage(), nullptr);
    box.publish(first);
    CaptureChanges unknown = {};
    unknown.unknown = 1;
    ASSERT_NE(box.writeImage(), nullptr);
    box.publish(unknown);
    changes = CaptureChanges{};
    box.takeChanges(&changes);
    EXPECT_EQ(changesText(changes), "unknown");
    EXPECT_EQ(box.published(), 4u);
}

TEST(FrameMailbox, APinnedFrameIsNeverWrittenAndTheNewestIsPinned)
{
    FrameMailbox box;
    ASSERT_TRUE(box.allocate(4, 4));
    uint8_t* a = box.writeImage();
    std::memset(a, 1, 64);
    box.publish(CaptureChanges{});
    const uint8_t* pinned = box.pinNewest();
    EXPECT_EQ(pinned, a);
    // Two more frames go past while the loop keeps frame 1 pinned.
    for (uint8_t frame = 2; frame <= 3; ++frame) {
        uint8_t* next = box.writeImage();
        ASSERT_NE(next, pinned);
        std::memset(next, frame, 64);
        box.publish(CaptureChanges{});
    }
    EXPECT_EQ(std::vector<uint8_t>(pinned, pinned + 64), std::vector<uint8_t>(64, 1));
    const uint8_t* newest = box.pinNewest();
    EXPECT_EQ(std::vector<uint8_t>(newest, newest + 64), std::vector<uint8_t>(64, 3));
}

// The receiving thread writes only where its image differs from the new
// frame: what the image missed (stale) and the new frame's changes.  A model
// of frames changed in random boxes, written that way, must always pin
// exactly the newest frame, whichever images the loop keeps pinned.
TEST(FrameMailbox, WritingOnlyStaleAreasAndChangesKeepsEveryFrameWhole)
{
    constexpr int32_t W = 48, H = 32;
    FrameMailbox box;
    ASSERT_TRUE(box.allocate(W, H));
    std::vector<uint32_t> truth(W * H, 0);  // the newest frame, as the model sees it
    uint32_t seed = 12345;
    auto next = [&](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    int32_t wholeWrites = 0;
    for (uint32_t frame = 1; frame <= 400; ++frame) {
        // The frame: one to three boxes get the frame's value; a few frames
        // change without saying where.
        CaptureChanges damage = {};
        damage.unknown = frame % 37 == 0;
        const uint32_t boxes = 1 + next(3);
        for (uint32_t b = 0; b < boxes; ++b) {
            const int32_t x = static_cast<int32_t>(next(W)), y = static_cast<int32_t>(next(H));
            const int32_t w = 1 + static_cast<int32_t>(next(W - x)),
                          h = 1 + static_cast<int32_t>(next(H - y));
            for (int32_t row = y; row < y + h; ++row)
                for (int32_t col = x; col < x + w; ++col)
                    truth[row * W + col] = frame;
            if (!damage.unknown)
                capture_addChange(&damage, CaptureRect{x, y, x + w, y + h});
        }
        CaptureChanges area = {};
        uint32_t* image = reinterpret_cast<uint32_t*>(box.writeImage(&area));
        ASSERT_NE(image, nullptr);
        if (damage.unknown)
            area.unknown = 1;
        for (int32_t i = 0; !area.unknown && i < damage.count; ++i)
            capture_addChange(&area, damage.rects[i]);
        if (area.unknown) {
            ++wholeWrites;
            std::copy(truth.begin(), truth.end(), image);
        }
        for (int32_t i = 0; !area.unknown && i < area.count; ++i)
            for (int32_t row = area.rects[i].top; row < area.rects[i].bottom; ++row)
                for (int32_t col = area.rects[i].left; col < area.rects[i].right; ++col)
                    image[row * W + col] = truth[row * W + col];
        box.publish(damage);
        // The loop pins now and then and keeps that image for a while.
        if (next(4) == 0) {
            const uint32_t* pinned = reinterpret_cast<const uint32_t*>(box.pinNewest());
            ASSERT_EQ(std::vector<uint32_t>(pinned, pinned + W * H), truth) << "frame " << frame;
        }
    }
    // Most frames were written in part: the stale areas did their work.
    EXPECT_LT(wholeWrites, 60);
}

// A writer thread fills whole frames with their number while the loop's
// thread pins and reads: every pinned frame must be one frame, never parts
// of two, and the frames seen must only move forward.
TEST(FrameMailbox, FramesFromAnotherThreadAreNeverTorn)
{
    constexpr int32_t W = 64, H = 48;
    constexpr uint32_t FRAMES = 3000;
    FrameMailbox box;
    ASSERT_TRUE(box.allocate(W, H));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t frame = 1; frame <= FRAMES; ++frame) {
            uint32_t* image = reinterpret_cast<uint32_t*>(box.writeImage());
            for (int32_t i = 0; i < W * H; ++i)
                image[i] = frame;
            box.publish(CaptureChanges{});
        }
        done = true;
    });
    uint32_t last = 0;
    int32_t torn = 0;
    int32_t backwards = 0;
    while (!done || last != FRAMES) {
        const uint32_t* image = reinterpret_cast<const uint32_t*>(box.pinNewest());
        const uint32_t first = image[0];
        for (int32_t i = 1; i < W * H; ++i) {
            if (image[i] != first) {
                ++torn;
                break;
            }
        }
        backwards += first < last ? 1 : 0;
        last = first;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(last, FRAMES);
}

// The session's variables to the source "auto" takes; DISPLAY never decides.
struct ChoiceCase {
    const char* name;
    const char* sessionType;     // null: unset
    const char* waylandDisplay;  // null: unset
    const char* display;         // null: unset
    int32_t kind;                // asked for
    const CaptureSourceOps* chosen;
    const char* line;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

const ChoiceCase choiceCases[] = {
    {"WaylandSession", "wayland", "wayland-0", ":0", CAPTURE_SOURCE_AUTO, &capturePortalSource,
     "capture: screen source portal (XDG_SESSION_TYPE is wayland)\n"},
    {"WaylandSessionWithoutDisplays", "wayland", nullptr, nullptr, CAPTURE_SOURCE_AUTO,
     &capturePortalSource, "capture: screen source portal (XDG_SESSION_TYPE is wayland)\n"},
    {"WaylandDisplayAlone", nullptr, "wayland-1", nullptr, CAPTURE_SOURCE_AUTO,
     &capturePortalSource, "capture: screen source portal (WAYLAND_DISPLAY is set)\n"},
    {"WaylandDisplayInATtySession", "tty", "wayland-0", ":1", CAPTURE_SOURCE_AUTO,
     &capturePortalSource, "capture: screen source portal (WAYLAND_DISPLAY is set)\n"},
    {"EmptyWaylandDisplay", "x11", "", ":0", CAPTURE_SOURCE_AUTO, &captureX11Source,
     "capture: screen source x11 (no Wayland session)\n"},
    {"X11Session", "x11", nullptr, ":0", CAPTURE_SOURCE_AUTO, &captureX11Source,
     "capture: screen source x11 (no Wayland session)\n"},
    {"NothingSet", nullptr, nullptr, nullptr, CAPTURE_SOURCE_AUTO, &captureX11Source,
     "capture: screen source x11 (no Wayland session)\n"},
    {"X11ForcedInWayland", "wayland", "wayland-0", ":0", CAPTURE_SOURCE_X11, &captureX11Source,
     "capture: screen source x11 (asked for)\n"},
    {"PortalForcedInX11", "x11", nullptr, ":0", CAPTURE_SOURCE_PORTAL, &capturePortalSource,
     "capture: screen source portal (asked for)\n"},
    {"SyntheticForced", "wayland", "wayland-0", nullptr, CAPTURE_SOURCE_SYNTHETIC,
     &captureSyntheticSource, "capture: screen source synthetic (asked for)\n"},
};

class SourceChoice : public testing::TestWithParam<ChoiceCase> {
protected:
    void TearDown() override
    {
        restore("XDG_SESSION_TYPE", 0);
        restore("WAYLAND_DISPLAY", 1);
        restore("DISPLAY", 2);
    }
    void set(const char* name, const char* value, int32_t slot)
    {
        const char* old = getenv(name);
        saved[slot] = old != nullptr ? std::string(old) : std::string();
        wasSet[slot] = old != nullptr;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    void restore(const char* name, int32_t slot)
    {
        if (wasSet[slot])
            setenv(name, saved[slot].c_str(), 1);
        else
            unsetenv(name);
    }
    std::string saved[3];
    bool wasSet[3] = {};
};

TEST_P(SourceChoice, EnvironmentToSourceWithOneLine)
{
    const ChoiceCase& c = GetParam();
    set("XDG_SESSION_TYPE", c.sessionType, 0);
    set("WAYLAND_DISPLAY", c.waylandDisplay, 1);
    set("DISPLAY", c.display, 2);
    VlLogCapture log;
    const CaptureSourceSpec opened =
        capture_specForKind(c.kind, ":7", CAPTURE_X_GETIMAGE, 320, 200);
    EXPECT_EQ(opened.ops, c.chosen);
    EXPECT_EQ(log.text(), c.line);
    if (opened.ops == &captureX11Source) {
        EXPECT_STREQ(opened.displayName, ":7");
        EXPECT_EQ(opened.xMode, CAPTURE_X_GETIMAGE);
    }
    if (opened.ops == &captureSyntheticSource) {
        EXPECT_EQ(opened.width, 320);
        EXPECT_EQ(opened.height, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, SourceChoice, testing::ValuesIn(choiceCases),
                         [](const testing::TestParamInfo<ChoiceCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace

namespace {

// The pointer blended over the picture: premultiplied "over" per channel,
// only inside the clip, the fourth byte kept.
struct BlendCase {
    const char* name;
    uint32_t pointer;  // 0xAARRGGBB, premultiplied
    uint32_t under;    // 0xRRGGBB of the picture
    uint32_t result;   // 0xRRGGBB
};

void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.name; }

const BlendCase blendCases[] = {
    {"opaque", 0xff102030, 0xa0b0c0, 0x102030},
    {"transparent", 0x00000000, 0xa0b0c0, 0xa0b0c0},
    {"half_black", 0x80000000, 0xfe8002, 0x7f4001},
    {"half_white", 0x80808080, 0x000000, 0x808080},
    {"quarter_red_over_grey", 0x40400000, 0x646464, 0x8b4b4b},
};

class BlendPointer : public testing::TestWithParam<BlendCase> {};

TEST_P(BlendPointer, BlendsInsideTheClipOnly)
{
    const BlendCase& c = GetParam();
    // A 4 x 3 picture with a pitch of 5 pixels; a 3 x 3 pointer at -1,1 is
    // clipped to the picture's left edge and, by the clip, to rows 0..1.
    constexpr int32_t W = 4, H = 3, PITCH = 20;
    std::vector<uint8_t> picture(PITCH * H);
    for (int32_t i = 0; i < PITCH * H; i += 4) {
        picture[i] = c.under & 0xff;
        picture[i + 1] = c.under >> 8 & 0xff;
        picture[i + 2] = c.under >> 16 & 0xff;
        picture[i + 3] = 0x77;
    }
    const std::vector<uint32_t> pointer(9, c.pointer);
    capture_blendPointer(picture.data(), PITCH, CaptureRect{0, 0, W, 2}, pointer.data(), 3, 3, -1,
                         1);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < PITCH / 4; ++x) {
            const uint8_t* p = &picture[y * PITCH + x * 4];
            const uint32_t seen = static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
            const bool covered = y == 1 && x <= 1;
            EXPECT_EQ(seen, covered ? c.result : c.under) << x << "," << y;
            EXPECT_EQ(p[3], 0x77);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlendPointer, testing::ValuesIn(blendCases),
                         [](const testing::TestParamInfo<BlendCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace

namespace {

// The pace of the pointer's reads, step by step: each step is a pass over
// the source's news at a time, with or without the poll's tick and raw
// motion, and whether a read (if one is made) finds the pointer moved.
struct PaceStep {
    int64_t atMs;
    int32_t ticked;
    int32_t motion;
    int32_t moved;
    int32_t wantRead;  // the read expected
    int32_t wantPeriodMs;
};

struct PaceCase {
    const char* name;
    std::vector<PaceStep> steps;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

constexpr int32_t FAST = CAPTURE_POINTER_FAST_MS;
constexpr int32_t SLOW = CAPTURE_POINTER_SLOW_MS;
constexpr int32_t HOLD = CAPTURE_POINTER_HOLD_MS;
constexpr int32_t MIN_READ = CAPTURE_POINTER_MIN_READ_MS;

const PaceCase paceCases[] = {
    // A still pointer: read on the slow ticks only, news of other kinds
    // (drawing) read nothing.
    {"still",
     {{1000, 0, 0, 0, 0, SLOW}, {1000 + SLOW, 1, 0, 0, 1, SLOW}, {1600, 0, 0, 0, 0, SLOW}}},
    // Raw motion reads at once and makes the poll fast; motion again
    // within MIN_READ waits for the poll, later motion reads again; the
    // poll stays fast until HOLD after the last motion, then is slow.
    {"device_move",
     {{1000, 0, 1, 1, 1, FAST},
      {1000 + MIN_READ - 1, 0, 1, 1, 0, FAST},
      {1000 + MIN_READ + 1, 0, 1, 1, 1, FAST},
      {1000 + FAST, 1, 0, 0, 1, FAST},
      {1000 + MIN_READ + HOLD - 1, 1, 0, 0, 1, FAST},
      {1000 + MIN_READ + HOLD + 1, 1, 0, 0, 1, SLOW}}},
    // A warp (no input event): the slow poll finds it moved, and the poll
    // is fast while the moves go on; passes in between (the engine's, before
    // an update) read it too, at most every MIN_READ, until it is still.
    {"warp",
     {{1000, 1, 0, 1, 1, FAST},
      {1000 + MIN_READ - 1, 0, 0, 0, 0, FAST},
      {1000 + MIN_READ, 0, 0, 1, 1, FAST},
      {1000 + FAST, 1, 0, 0, 1, FAST},
      {1000 + MIN_READ + HOLD + 1, 0, 0, 0, 0, SLOW},
      {1000 + 2 * FAST + HOLD, 1, 0, 0, 1, SLOW}}},
};

class PointerPace : public testing::TestWithParam<PaceCase> {};

TEST_P(PointerPace, ReadsAndPeriodFollowTheMoves)
{
    CapturePointerPace pace = {};
    int index = 0;
    for (const PaceStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        const int32_t read =
            capture_pointerPaceWantsRead(&pace, step.atMs, step.ticked, step.motion);
        EXPECT_EQ(read, step.wantRead);
        if (read)
            capture_pointerPaceRead(&pace, step.atMs, step.moved);
        EXPECT_EQ(capture_pointerPacePeriod(pace, step.atMs), step.wantPeriodMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerPace, testing::ValuesIn(paceCases),
                         [](const testing::TestParamInfo<PaceCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
