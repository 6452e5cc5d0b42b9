// The synthetic screen, the loop timer of the command-line programs and the
// capture set-up for them.  No display needed.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_cli.h"
#include "capture/capture_loop.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/support/xvfb_server.h"

namespace {

// Compares pictures, reported areas and log text with exact expectations, in three groups. The
// picture tests call the synthetic renderer directly and rely on its output depending on nothing
// but size and frame number. The capture tests go through the command-line open, grab and change
// calls, which share the global captureState, so a fixture resets it around each test. Where log
// text is checked, a VlLogCapture is created before the call whose lines it is to catch. The timer
// tests run the loop in the test's own thread and leave it either through a stop flag or by
// stopping the timer from its callback.
constexpr int32_t W = 640;
constexpr int32_t H = 360;

// The rows are packed, W * 4 bytes apart. The vector starts zeroed, so a byte the renderer skipped
// would still compare the same from run to run.
std::vector<uint8_t> renderFrame(uint32_t frame)
{
    std::vector<uint8_t> image(static_cast<size_t>(W) * H * 4);
    capture_syntheticRender(image.data(), W * 4, W, H, frame);
    return image;
}

// Compares whole 4-byte pixels, so a pixel counts once however many of its channels changed. Both
// images must have the same size and must not be empty.
double changedFraction(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        changed += memcmp(&a[i], &b[i], 4) != 0;
    }
    return static_cast<double>(changed) / (a.size() / 4);
}

TEST(SyntheticScreen, SameFrameNumberGivesTheSamePixels)
{
    EXPECT_EQ(renderFrame(1234), renderFrame(1234));
    // The neighbouring frame must differ, or a renderer that ignores the frame number would pass
    // the check above.
    EXPECT_NE(renderFrame(1234), renderFrame(1235));
}

// Like a desktop: small areas change on every frame, a window moves now and
// then, the whole picture changes rarely.
TEST(SyntheticScreen, SmallAreasChangeOftenLargeAreasRarely)
{
    std::vector<uint8_t> previous = renderFrame(0);
    int small = 0;
    int medium = 0;
    int large = 0;
    // Of the frames 1 to 128, two are multiples of 64 (64 and 128), six more are multiples of 16
    // (16, 32, 48, 80, 96, 112) and 120 are neither. The counts after the loop check this split.
    for (uint32_t frame = 1; frame <= 128; ++frame) {
        std::vector<uint8_t> current = renderFrame(frame);
        const double fraction = changedFraction(previous, current);
        SCOPED_TRACE(frame);
        EXPECT_GT(fraction, 0.0);
        // This has to be tested before the 16, since every multiple of 64 is also one of 16 and
        // would otherwise be held to the medium limits.
        if (frame % 64 == 0) {
            EXPECT_GT(fraction, 0.5);
            ++large;
        } else if (frame % 16 == 0) {
            EXPECT_GT(fraction, 0.05);
            EXPECT_LT(fraction, 0.5);
            ++medium;
        } else {
            // Of the 640 x 360 = 230400 pixels, fewer than 4608 may change on an ordinary frame.
            EXPECT_LT(fraction, 0.02);
            ++small;
        }
        previous.swap(current);
    }
    EXPECT_EQ(large, 2);
    EXPECT_EQ(medium, 6);
    EXPECT_EQ(small, 120);
}

// Every pixel that differs from the frame before lies in an area that the
// frame reports as painted.
TEST(SyntheticScreen, ReportedAreasCoverEveryChangedPixel)
{
    std::vector<uint8_t> previous = renderFrame(0);
    // 130 frames run past the large change at 128, so the small frames directly after it are
    // checked too.
    for (uint32_t frame = 1; frame <= 130; ++frame) {
        std::vector<uint8_t> current = renderFrame(frame);
        CaptureChanges changes = {};
        capture_syntheticChanges(W, H, frame, &changes);
        // An unknown report names no areas to check against, so a known frame step must not give
        // one.
        ASSERT_EQ(changes.unknown, 0);
        ASSERT_GT(changes.count, 0);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const size_t at = (static_cast<size_t>(y) * W + x) * 4;
                // The check goes one way: an area may be larger than what changed in it, but no
                // changed pixel may lie outside all areas.
                if (memcmp(&previous[at], &current[at], 4) == 0)
                    continue;
                bool covered = false;
                for (int32_t i = 0; i < changes.count && !covered; ++i) {
                    const CaptureRect& r = changes.rects[i];
                    // Right and bottom are exclusive: an area with left 10 and right 20 covers x
                    // from 10 to 19.
                    covered = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                }
                // The fatal form ends the test at the first uncovered pixel instead of reporting
                // thousands of them.
                ASSERT_TRUE(covered) << "frame " << frame << " pixel " << x << "," << y;
            }
        }
        previous.swap(current);
    }
}

TEST(SyntheticScreen, FourthByteIsZeroAndTinyScreensWork)
{
    for (const auto& size : {std::pair{1, 1}, std::pair{7, 3}, std::pair{W, H}}) {
        // The 0xCC fill makes a fourth byte that was never written show up, and the 8 extra bytes
        // guard the end. For 1x1 the buffer has 12 bytes: the pixel in 0 to 3, the guard in 4 to
        // 11.
        std::vector<uint8_t> image(static_cast<size_t>(size.first) * size.second * 4 + 8, 0xCC);
        capture_syntheticRender(image.data(), size.first * 4, size.first, size.second, 64);
        for (size_t i = 3; i < image.size() - 8; i += 4) {
            ASSERT_EQ(image[i], 0);
        }
        // Nothing written past the image.
        EXPECT_EQ(image[image.size() - 1], 0xCC);
        // This is the first byte after the image, where an overrun by a single byte would land.
        EXPECT_EQ(image[image.size() - 8], 0xCC);
    }
}

// The state is global, so it is cleared before a test as well as after it. Closing comes before
// clearing, because the close takes no argument and finds what to release in captureState. It also
// runs after a failed open and after a test that has already closed, so it must bear both.
class CliCapture : public testing::Test {
protected:
    void SetUp() override { captureState = CaptureState{}; }
    void TearDown() override
    {
        capture_closeForCli();
        captureState = CaptureState{};
    }
};

TEST_F(CliCapture, SyntheticScreenOnRequest)
{
    VlLogCapture log;
    CaptureCliOptions options = {};
    options.synthetic = 1;
    options.synthWidth = 320;
    options.synthHeight = 200;
    ASSERT_EQ(capture_openForCli(options, nullptr), 1);
    // The whole log is compared, so an additional line fails the test as well as a missing one.
    EXPECT_EQ(log.text(), "capture: screen source synthetic (asked for)\n"
                          "capture: serving synthetic screen, 320x200\n");
    int32_t w = 0;
    int32_t h = 0;
    capture_getSize(&w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);

    std::vector<uint8_t> expected(320 * 200 * 4);
    // Right after opening, the picture is frame 0, with packed rows of 320 * 4 bytes.
    capture_syntheticRender(expected.data(), 320 * 4, 320, 200, 0);
    uint8_t* frame = capture_grab();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(memcmp(frame, expected.data(), expected.size()), 0);

    // The screen paints its next frame on its own clock: its descriptor
    // becomes readable, and taking the changes brings the frame in.
    const int fd = capture_changeDescriptor();
    ASSERT_GE(fd, 0);
    pollfd ready = {fd, POLLIN, 0};
    // Waiting up to five frame periods leaves room for a busy machine, while a descriptor that
    // never becomes readable still ends in a failure.
    ASSERT_EQ(poll(&ready, 1, 5 * CAPTURE_SYNTH_FRAME_MS), 1);
    CaptureChanges changes;
    EXPECT_EQ(capture_takeChanges(&changes), 1);
    EXPECT_EQ(changes.unknown, 1);  // the first report after a start
    // Taking the changes once has moved the picture on from frame 0 to frame 1.
    capture_syntheticRender(expected.data(), 320 * 4, 320, 200, 1);
    // The buffer keeps its address from frame to frame, which is why the comparison below can read
    // the new picture through the old pointer.
    EXPECT_EQ(capture_grab(), frame);
    EXPECT_EQ(memcmp(frame, expected.data(), expected.size()), 0);
    ASSERT_EQ(poll(&ready, 1, 5 * CAPTURE_SYNTH_FRAME_MS), 1);
    EXPECT_EQ(capture_takeChanges(&changes), 1);
    // From the second report on, the areas are named instead of the whole picture being declared
    // unknown.
    EXPECT_EQ(changes.unknown, 0);
    EXPECT_GT(changes.count, 0);

    capture_closeForCli();
    EXPECT_EQ(captureState.captureBuffer, nullptr);
    EXPECT_EQ(captureState.screen, nullptr);
}

TEST_F(CliCapture, FallsBackToTheSyntheticScreenWithoutADisplay)
{
    std::string name = ":";
    name += std::to_string(XvfbServer::unusedDisplayNumber());
    VlLogCapture log;
    CaptureCliOptions options = {};
    options.displayName = name.c_str();
    ASSERT_EQ(capture_openForCli(options, nullptr), 1);
    // The source chosen, the cause, then the one line saying what is served
    // instead.
    const std::string text = log.text();
    const std::string cause = "capture: screen source x11 (no Wayland session)\n"
                              "capture: cannot open X display \"" +
                              name + "\" (xcb error ";
    EXPECT_EQ(text.rfind(cause, 0), 0u) << text;
    const std::string fallback =
        "\ncapture: no usable X display, serving a synthetic 1920x1080 screen\n";
    ASSERT_GE(text.size(), fallback.size());
    EXPECT_EQ(text.substr(text.size() - fallback.size()), fallback) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(captureState.screenWidth, 1920);
    EXPECT_EQ(captureState.captureHeight, 1080);
    EXPECT_EQ(captureState.source, &captureSyntheticSource);
}

TEST_F(CliCapture, NothingStartsWhenEvenTheSyntheticScreenCannot)
{
    VlLogCapture log;
    CaptureCliOptions options = {};
    options.synthetic = 1;
    // The argument parser accepts sides up to 16384, but the synthetic screen itself stops at
    // 8192, so a size can pass the parser and still be refused at opening.
    options.synthWidth = 100000;
    options.synthHeight = 10;
    EXPECT_EQ(capture_openForCli(options, nullptr), 0);
    EXPECT_EQ(log.text(), "capture: screen source synthetic (asked for)\n"
                          "capture: Unable to Get Adapter Display Mode\n"
                          "capture: synthetic screen size 100000x10 is outside 1x1 to 8192x8192\n");
    // A refused opening leaves neither a screen nor a buffer behind.
    EXPECT_EQ(captureState.screen, nullptr);
    EXPECT_EQ(captureState.captureBuffer, nullptr);
}

// One command line and what the parser makes of it. The option fields are compared only when
// result is 1, so in the refused rows they are mere filler. The line is the complete log text,
// empty when nothing may be logged. The source stands last with a default, so that most rows can
// omit it.
struct ArgsCase {
    std::vector<const char*> args;  // after the program name
    int32_t result;
    const char* displayName;
    int32_t synthetic;
    int32_t synthWidth;
    int32_t synthHeight;
    int32_t xMode;
    const char* line;
    int32_t source = CAPTURE_SOURCE_AUTO;  // --synthetic makes it synthetic
};

// The parser sees the server's arguments too and must pass over them: "-s 400x600" changes none of
// the options here. The size rows probe a missing height, a zero, a trailing letter, a number
// beyond 32 bits and a minus sign. In the last row the word after --display is taken as its value
// even though it looks like an option.
TEST(CliCaptureOptions, ReadsItsOwnArgumentsAndLeavesTheServersAlone)
{
    // clang-format off
    const ArgsCase cases[] = {
        {{"-m", "0", "-s", "400x600"}, 1, nullptr, 0, 0, 0, CAPTURE_X_AUTO, ""},
        {{"--display", ":3", "-m", "0"}, 1, ":3", 0, 0, 0, CAPTURE_X_AUTO, ""},
        {{"--display=:4.0", "--getimage"}, 1, ":4.0", 0, 0, 0, CAPTURE_X_GETIMAGE, ""},
        {{"-s", "400x600", "--synthetic"}, 1, nullptr, 1, 0, 0, CAPTURE_X_AUTO, ""},
        {{"--synthetic=800x600"}, 1, nullptr, 1, 800, 600, CAPTURE_X_AUTO, ""},
        {{"--synthetic=800x"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic=800x is not a size from 1x1 to 16384x16384 like --synthetic=1920x1080\n"},
        {{"--synthetic=0x600"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic=0x600 is not a size from 1x1 to 16384x16384 like --synthetic=1920x1080\n"},
        {{"--synthetic=800x600x"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic=800x600x is not a size from 1x1 to 16384x16384 like --synthetic=1920x1080\n"},
        {{"--synthetic=99999999999x2"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic=99999999999x2 is not a size from 1x1 to 16384x16384 like "
         "--synthetic=1920x1080\n"},
        {{"--synthetic=-800x600"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic=-800x600 is not a size from 1x1 to 16384x16384 like "
         "--synthetic=1920x1080\n"},
        {{"--synthetic=16384x16384"}, 1, nullptr, 1, 16384, 16384, CAPTURE_X_AUTO, ""},
        {{"--display"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --display needs a display name\n"},
        {{"--source", "portal"}, 1, nullptr, 0, 0, 0, CAPTURE_X_AUTO, "", CAPTURE_SOURCE_PORTAL},
        {{"--source=x11", "--display", ":2"}, 1, ":2", 0, 0, 0, CAPTURE_X_AUTO, "",
         CAPTURE_SOURCE_X11},
        {{"--source", "auto", "-m", "0"}, 1, nullptr, 0, 0, 0, CAPTURE_X_AUTO, ""},
        {{"--source", "synthetic"}, 1, nullptr, 1, 0, 0, CAPTURE_X_AUTO, "",
         CAPTURE_SOURCE_SYNTHETIC},
        {{"--synthetic=640x480", "--source", "synthetic"}, 1, nullptr, 1, 640, 480, CAPTURE_X_AUTO,
         "", CAPTURE_SOURCE_SYNTHETIC},
        {{"--source", "wayland"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --source takes auto, x11, portal or synthetic, not wayland\n"},
        {{"--source"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --source takes auto, x11, portal or synthetic, not nothing\n"},
        {{"--synthetic", "--source", "portal"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "capture: --synthetic and --source portal exclude each other\n"},
        // Long options read elsewhere pass; any other is refused, letters never.
        {{"--verbose", "--help", "--version", "-x", "-q", "7"}, 1, nullptr, 0, 0, 0,
         CAPTURE_X_AUTO, ""},
        {{"--helpme"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "Option --helpme refused: the program has no such option (--help lists them)\n"},
        {{"--synthetic", "-m", "0", "--no-such=3"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "Option --no-such=3 refused: the program has no such option (--help lists them)\n"},
        {{"--"}, 0, nullptr, 0, 0, 0, CAPTURE_X_AUTO,
         "Option -- refused: the program has no such option (--help lists them)\n"},
        {{"--display", "--odd-display-name"}, 1, "--odd-display-name", 0, 0, 0, CAPTURE_X_AUTO,
         ""},
    };
    // clang-format on
    for (const ArgsCase& c : cases) {
        // The program name fills the first place, as in main, and must not be read as an option.
        std::vector<char*> argv = {const_cast<char*>("vlserver")};
        std::string joined;
        for (const char* arg : c.args) {
            argv.push_back(const_cast<char*>(arg));
            joined += std::string(arg) + " ";
        }
        SCOPED_TRACE(joined);
        VlLogCapture log;
        CaptureCliOptions options = {};
        EXPECT_EQ(capture_cliOptionsFromArgs(static_cast<int>(argv.size()), argv.data(), &options),
                  c.result);
        EXPECT_EQ(log.text(), c.line);
        if (c.result == 1) {
            // EXPECT_STREQ takes two null pointers as equal, which the rows without a display name
            // need.
            EXPECT_STREQ(options.displayName, c.displayName);
            EXPECT_EQ(options.synthetic, c.synthetic);
            EXPECT_EQ(options.synthWidth, c.synthWidth);
            EXPECT_EQ(options.synthHeight, c.synthHeight);
            EXPECT_EQ(options.xMode, c.xMode);
            // For a synthetic row the source must be synthetic even where the row leaves it at the
            // default, as for a plain --synthetic.
            EXPECT_EQ(options.source, c.synthetic ? int32_t{CAPTURE_SOURCE_SYNTHETIC} : c.source);
        }
    }
}

// Shared with the timer callbacks, whose lambdas capture nothing. Each test sets it to 0 before
// starting its timer.
int callbackCount = 0;
CaptureLoopTimer* runningLoop = nullptr;

// Milliseconds on the monotonic clock, which setting the wall clock does not move, so differences
// are usable as durations. Parts of a millisecond are cut off: 2 s and 345678901 ns give 2345.
int64_t nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(CaptureLoopTimer, CallsBackEachPeriodUntilStopped)
{
    CaptureLoopTimer loop;
    capture_loopTimerInit(&loop);
    callbackCount = 0;
    static volatile sig_atomic_t stop = 0;
    // The static is initialised only once per process, so a repeated run of the test would
    // otherwise find the flag still set.
    stop = 0;
    // The callback gets the context it was started with: here the flag.
    const uint32_t id = loop.timer.start(
        loop.timer.context, CAPTURE_TIMER_ID, 10,
        [](void* context) {
            if (++callbackCount == 3) {
                *static_cast<volatile sig_atomic_t*>(context) = 1;
            }
        },
        const_cast<sig_atomic_t*>(&stop));
    EXPECT_EQ(id, CAPTURE_TIMER_ID);
    const int64_t started = nowMs();
    // The third callback sets the flag, and the loop returns the number of callbacks it made.
    EXPECT_EQ(capture_loopRun(&loop, &stop), 3);
    // Three firings one period apart, the first one period after start.
    EXPECT_GE(nowMs() - started, 29);
}

TEST(CaptureLoopTimer, StopInsideTheCallbackEndsTheLoop)
{
    CaptureLoopTimer loop;
    capture_loopTimerInit(&loop);
    // The context passed below is null, so the callback reaches its loop through this pointer.
    runningLoop = &loop;
    callbackCount = 0;
    const uint32_t id = loop.timer.start(
        loop.timer.context, CAPTURE_TIMER_ID, 1,
        [](void*) {
            ++callbackCount;
            runningLoop->timer.stop(runningLoop->timer.context, CAPTURE_TIMER_ID);
        },
        nullptr);
    ASSERT_NE(id, 0u);
    // With no stop flag given, stopping the timer is what ends this run. If that failed, the test
    // would hang rather than report a wrong count.
    EXPECT_EQ(capture_loopRun(&loop, nullptr), 1);
    EXPECT_EQ(callbackCount, 1);
    // A stopped timer runs nothing.
    EXPECT_EQ(capture_loopRun(&loop, nullptr), 0);
    // A start without a callback is refused with 0, so 0 cannot serve as a timer's id.
    EXPECT_EQ(loop.timer.start(loop.timer.context, CAPTURE_TIMER_ID, 10, nullptr, nullptr), 0u);
}

}  // namespace
