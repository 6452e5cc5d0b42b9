// The capture logic over the fake screen: window geometry, pitch, busy mark,
// failures of start-up and of the read, release order.  No display needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/capture/changes_text.h"
#include "tests/support/capture_fake.h"
#include "tests/support/status_record.h"

namespace {

constexpr uint8_t SENTINEL = 0x5A;

using vltest::recordStatus;
using vltest::statusText;

// A timer that records into the fake's call list, so that the order of
// timer and screen calls can be checked together.
struct FakeTimer {
    FakeScreen* fake = nullptr;
    uint32_t startResult = 77;
    uint32_t startedId = 0;
    int32_t periodMs = 0;
    CaptureTimerCallback callback = nullptr;
    uint32_t stoppedId = 0;
};

uint32_t fakeTimerStart(void* context, uint32_t id, int32_t periodMs, CaptureTimerCallback cb,
                        void* /*callbackContext*/)
{
    FakeTimer* timer = static_cast<FakeTimer*>(context);
    timer->startedId = id;
    timer->periodMs = periodMs;
    timer->callback = cb;
    timer->fake->calls += " timerStart";
    return timer->startResult;
}

void fakeTimerStop(void* context, uint32_t id)
{
    FakeTimer* timer = static_cast<FakeTimer*>(context);
    timer->stoppedId = id;
    timer->fake->calls += " timerStop";
}

class CaptureLogic : public testing::Test {
protected:
    void SetUp() override
    {
        captureState = CaptureState{};
        statusText.clear();
        timer.fake = &fake;
        timerTable = CaptureTimer{&timer, fakeTimerStart, fakeTimerStop};
    }

    void TearDown() override
    {
        capture_release();
        captureState = CaptureState{};
    }

    // Starts the capture over a fake screen of the given size and pitch with
    // a screen-sized buffer full of SENTINEL, and sets the window.
    void start(int32_t screenW, int32_t screenH, int32_t pitch, int32_t capW, int32_t capH,
               int32_t panX, int32_t panY)
    {
        fake.fill(screenW, screenH, pitch);
        ASSERT_EQ(capture_init(&timerTable, recordStatus, capture_fakeSpec(&fake)), 0);
        buffer.assign(static_cast<size_t>(screenW) * screenH * 4, SENTINEL);
        captureState.captureBuffer = buffer.data();
        captureState.captureWidth = capW;
        captureState.captureHeight = capH;
        captureState.panX = panX;
        captureState.panY = panY;
    }

    // The bytes a correct grab puts in the buffer for a window at (x, y):
    // packed rows of the fake's pixels, then the untouched rest.
    std::vector<uint8_t> expectedBuffer(int32_t x, int32_t y) const
    {
        std::vector<uint8_t> expected(buffer.size(), SENTINEL);
        const int32_t w = captureState.captureWidth;
        for (int32_t row = 0; row < captureState.captureHeight; ++row) {
            memcpy(expected.data() + static_cast<size_t>(row) * w * 4,
                   fake.pixels.data() + static_cast<size_t>(y + row) * fake.pitch + x * 4,
                   static_cast<size_t>(w) * 4);
        }
        return expected;
    }

    bool bufferUntouched() const
    {
        for (uint8_t byte : buffer) {
            if (byte != SENTINEL) {
                return false;
            }
        }
        return true;
    }

    FakeScreen fake;
    FakeTimer timer;
    CaptureTimer timerTable = {};
    std::vector<uint8_t> buffer;
};

TEST_F(CaptureLogic, FullScreenWithWidePitchGivesPackedRows)
{
    start(64, 48, 64 * 4 + 36, 64, 48, 0, 0);
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(buffer, expectedBuffer(0, 0));
    // No padding byte of the image reached the buffer.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 0);
    // Spot check of the byte order: blue, green, red, fourth byte.
    const uint8_t* p = buffer.data() + (10 * 64 + 33) * 4;
    const uint32_t colour = FakeScreen::pixelColour(33, 10);
    EXPECT_EQ(p[0], colour & 0xff);
    EXPECT_EQ(p[1], (colour >> 8) & 0xff);
    EXPECT_EQ(p[2], (colour >> 16) & 0xff);
    EXPECT_EQ(p[3], 0x77);
}

TEST_F(CaptureLogic, WindowAt100_50StartsAtScreenRow50Pixel100)
{
    start(800, 600, 800 * 4 + 64, 600, 400, 100, 50);
    capture_grab();
    EXPECT_EQ(buffer, expectedBuffer(100, 50));
    // Row 0 holds pixels 100..699 of screen row 50; row 1 starts 600 pixels on.
    uint32_t first;
    uint32_t last;
    uint32_t secondRow;
    memcpy(&first, buffer.data(), 4);
    memcpy(&last, buffer.data() + 599 * 4, 4);
    memcpy(&secondRow, buffer.data() + 600 * 4, 4);
    EXPECT_EQ(first & 0xffffff, FakeScreen::pixelColour(100, 50));
    EXPECT_EQ(last & 0xffffff, FakeScreen::pixelColour(699, 50));
    EXPECT_EQ(secondRow & 0xffffff, FakeScreen::pixelColour(100, 51));
}

struct WindowCase {
    const char* name;
    int32_t panX;
    int32_t panY;
    int32_t expectX;  // where the window is actually taken from
    int32_t expectY;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class CaptureWindow : public CaptureLogic, public testing::WithParamInterface<WindowCase> {};

// A 600 x 400 window on an 800 x 600 screen: at the edges, and with pan
// offsets that would leave the screen (clamped onto it).
TEST_P(CaptureWindow, CopiesTheWindowClampedToTheScreen)
{
    const WindowCase& c = GetParam();
    start(800, 600, 800 * 4 + 12, 600, 400, c.panX, c.panY);
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(buffer, expectedBuffer(c.expectX, c.expectY));
    // The pan offsets themselves belong to the panel and stay as they were.
    EXPECT_EQ(captureState.panX, c.panX);
    EXPECT_EQ(captureState.panY, c.panY);
}

const WindowCase windowCases[] = {
    {"TopLeft", 0, 0, 0, 0},
    {"RightBottomEdge", 200, 200, 200, 200},
    {"PastRight", 210, 10, 200, 10},
    {"PastBottom", 10, 900, 10, 200},
    {"Negative", -30, -5, 0, 0},
    {"Huge", INT32_MAX, INT32_MAX, 200, 200},
    {"HugeNegative", INT32_MIN, INT32_MIN, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Pan, CaptureWindow, testing::ValuesIn(windowCases),
                         [](const testing::TestParamInfo<WindowCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(CaptureLogic, RightBottomEdgeWindowHoldsTheLastColumnAndRow)
{
    start(800, 600, 800 * 4, 600, 400, 200, 200);
    capture_grab();
    uint32_t corner;
    memcpy(&corner, buffer.data() + (399 * 600 + 599) * 4, 4);
    EXPECT_EQ(corner & 0xffffff, FakeScreen::pixelColour(799, 599));
}

TEST_F(CaptureLogic, WindowLargerThanTheScreenIsRefused)
{
    for (const auto& size :
         {std::pair{801, 400}, std::pair{600, 601}, std::pair{0, 400}, std::pair{600, -1}}) {
        SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
        start(800, 600, 800 * 4, size.first, size.second, 0, 0);
        EXPECT_EQ(capture_grab(), buffer.data());
        EXPECT_TRUE(bufferUntouched());
        EXPECT_EQ(fake.reads, 0);
        EXPECT_EQ(captureState.grabBusy, 0);
        capture_release();
    }
}

TEST_F(CaptureLogic, GrabWhileBusyReturnsTheBufferUntouched)
{
    start(64, 48, 256, 64, 48, 0, 0);
    captureState.grabBusy = 1;
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_TRUE(bufferUntouched());
    EXPECT_EQ(fake.reads, 0);
    EXPECT_EQ(captureState.grabBusy, 1);
}

uint8_t* nestedResult = nullptr;
int32_t nestedBusy = 0;

TEST_F(CaptureLogic, GrabStartedInsideAGrabDoesNotReadAgain)
{
    start(64, 48, 256, 64, 48, 0, 0);
    fake.onRead = [](FakeScreen*) {
        nestedBusy = captureState.grabBusy;
        nestedResult = capture_grab();
    };
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(nestedBusy, 1);
    EXPECT_EQ(nestedResult, buffer.data());
    EXPECT_EQ(fake.reads, 1);
    EXPECT_EQ(captureState.grabBusy, 0);
    EXPECT_EQ(buffer, expectedBuffer(0, 0));
}

// A failed read leaves the source's image as it was last read: the grab
// still cuts the window from it, so a pan made while reads fail shows on the
// last picture.  The failure is reported once per run and the busy mark is
// cleared, so the next grab tries again.
TEST_F(CaptureLogic, FailedReadCutsThePannedWindowFromTheLastPicture)
{
    start(64, 48, 256, 32, 24, 0, 0);
    VlLogCapture log;
    fake.failAt = FAKE_FAIL_READ;
    captureState.panX = 20;
    captureState.panY = 10;
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_EQ(buffer, expectedBuffer(20, 10));
    EXPECT_EQ(captureState.grabBusy, 0);
    EXPECT_EQ(fake.reads, 2);
    EXPECT_EQ(log.text(), "capture: the screen could not be read (fake screen)\n");

    fake.failAt = FAKE_FAIL_NONE;
    captureState.panX = 0;
    captureState.panY = 0;
    capture_grab();
    EXPECT_EQ(buffer, expectedBuffer(0, 0));

    fake.failAt = FAKE_FAIL_READ;
    log.clear();
    capture_grab();
    EXPECT_EQ(log.text(), "capture: the screen could not be read (fake screen)\n");
}

// Without the image (a lock that fails) the buffer keeps what it has.
TEST_F(CaptureLogic, FailedLockLeavesTheBufferAndClearsTheBusyMark)
{
    start(64, 48, 256, 64, 48, 0, 0);
    fake.failAt = FAKE_FAIL_LOCK;
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_TRUE(bufferUntouched());
    EXPECT_EQ(captureState.grabBusy, 0);
    fake.failAt = FAKE_FAIL_NONE;
    capture_grab();
    EXPECT_EQ(buffer, expectedBuffer(0, 0));
}

TEST_F(CaptureLogic, GrabWithoutASourceLeavesTheBuffer)
{
    std::vector<uint8_t> zeros(64 * 48 * 4, 0);
    captureState.captureBuffer = zeros.data();
    captureState.captureWidth = 64;
    captureState.captureHeight = 48;
    EXPECT_EQ(capture_grab(), zeros.data());
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 64 * 48 * 4);

    // No buffer at all: the null pointer comes back.
    captureState.captureBuffer = nullptr;
    EXPECT_EQ(capture_grab(), nullptr);
}

TEST_F(CaptureLogic, ReleaseBeforeInitAndTwiceDoesNothingMore)
{
    capture_release();
    EXPECT_EQ(captureState.screen, nullptr);
    EXPECT_EQ(timer.stoppedId, 0u);

    start(64, 48, 256, 32, 16, 0, 0);
    EXPECT_EQ(fake.calls, "open size reader image timerStart");
    EXPECT_EQ(timer.startedId, CAPTURE_TIMER_ID);
    EXPECT_EQ(timer.periodMs, 150);
    EXPECT_EQ(timer.callback, &capture_onTimer);
    EXPECT_EQ(captureState.captureTimer, 77u);

    capture_release();
    capture_release();
    EXPECT_EQ(fake.calls,
              "open size reader image timerStart timerStop releaseImage releaseReader close");
    EXPECT_EQ(timer.stoppedId, 77u);
    EXPECT_EQ(captureState.captureTimer, 0u);
    EXPECT_EQ(fake.isOpen + fake.hasReader + fake.hasImage, 0);

    // What the panel reads after a run stays.
    EXPECT_EQ(captureState.screenWidth, 64);
    EXPECT_EQ(captureState.screenHeight, 48);
    EXPECT_EQ(captureState.captureBuffer, buffer.data());
    int32_t w = 0;
    int32_t h = 0;
    capture_getSize(&w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);

    // A grab after the release touches nothing.
    EXPECT_EQ(capture_grab(), buffer.data());
    EXPECT_TRUE(bufferUntouched());
}

TEST_F(CaptureLogic, InitWhileOpenReleasesTheOpenSourceFirst)
{
    start(64, 48, 256, 64, 48, 0, 0);
    FakeScreen second;
    second.fill(32, 24, 128);
    EXPECT_EQ(capture_init(&timerTable, recordStatus, capture_fakeSpec(&second)), 0);
    // The timer records into the first fake: its own run, then the new start.
    EXPECT_EQ(fake.calls, "open size reader image timerStart timerStop releaseImage "
                          "releaseReader close timerStart");
    EXPECT_EQ(second.calls, "open size reader image");
    EXPECT_EQ(captureState.screenWidth, 32);
    capture_release();
    EXPECT_EQ(second.isOpen + second.hasReader + second.hasImage, 0);
}

TEST_F(CaptureLogic, SuccessfulInitRecordsTheScreenAndShowsNothing)
{
    fake.fill(1366, 768, 1366 * 4);
    VlLogCapture log;
    EXPECT_EQ(capture_init(&timerTable, recordStatus, capture_fakeSpec(&fake)), 0);
    EXPECT_EQ(statusText, "");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(captureState.screenWidth, 1366);
    EXPECT_EQ(captureState.screenHeight, 768);
    EXPECT_EQ(captureState.screenRect.left, 0);
    EXPECT_EQ(captureState.screenRect.top, 0);
    EXPECT_EQ(captureState.screenRect.right, 1366);
    EXPECT_EQ(captureState.screenRect.bottom, 768);
}

struct InitFailureCase {
    const char* name;
    int32_t failAt;
    const char* status;
    const char* line;
    const char* callsAfterRelease;
    int32_t screenWidth;  // recorded before the failure, or 0
};

void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

class CaptureInitFailure : public CaptureLogic,
                           public testing::WithParamInterface<InitFailureCase> {};

TEST_P(CaptureInitFailure, ShowsItsTextAndReleaseFreesWhatWasMade)
{
    const InitFailureCase& c = GetParam();
    fake.fill(640, 480, 640 * 4);
    fake.failAt = c.failAt;
    VlLogCapture log;
    const int32_t result = capture_init(&timerTable, recordStatus, capture_fakeSpec(&fake));
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(static_cast<uint32_t>(result), 0x80004005u);
    EXPECT_EQ(statusText, std::string(c.status) + "|");
    EXPECT_EQ(log.text(), c.line);
    EXPECT_EQ(captureState.captureTimer, 0u);
    EXPECT_EQ(captureState.screenWidth, c.screenWidth);

    // The panel goes on: a grab must touch nothing.
    std::vector<uint8_t> zeros(640 * 480 * 4, 0);
    captureState.captureBuffer = zeros.data();
    captureState.captureWidth = 600;
    captureState.captureHeight = 400;
    EXPECT_EQ(capture_grab(), zeros.data());
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 640 * 480 * 4);
    EXPECT_EQ(fake.reads, 0);

    capture_release();
    EXPECT_EQ(fake.calls, c.callsAfterRelease);
    EXPECT_EQ(fake.isOpen + fake.hasReader + fake.hasImage, 0);
    EXPECT_EQ(captureState.screen, nullptr);
}

const InitFailureCase initFailureCases[] = {
    {"Open", FAKE_FAIL_OPEN, "Unable to Create Direct3D ", "capture: fake screen: open refused\n",
     "", 0},
    {"Size", FAKE_FAIL_SIZE, "Unable to Get Adapter Display Mode",
     "capture: fake screen: size refused\n", "open close", 0},
    {"Reader", FAKE_FAIL_READER, "Unable to Create Device",
     "capture: fake screen: reader refused\n", "open size close", 640},
    {"Image", FAKE_FAIL_IMAGE, "Unable to Create Surface", "capture: fake screen: image refused\n",
     "open size reader releaseReader close", 640},
};

INSTANTIATE_TEST_SUITE_P(Step, CaptureInitFailure, testing::ValuesIn(initFailureCases),
                         [](const testing::TestParamInfo<InitFailureCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(CaptureLogic, InitWithoutTimerOrStatusCallbacks)
{
    fake.fill(64, 48, 256);
    fake.failAt = FAKE_FAIL_READER;
    VlLogCapture log;
    EXPECT_EQ(capture_init(nullptr, nullptr, capture_fakeSpec(&fake)), E_FAIL);
    EXPECT_EQ(log.text(), "capture: fake screen: reader refused\n");
    capture_release();

    fake.failAt = FAKE_FAIL_NONE;
    fake.calls.clear();
    EXPECT_EQ(capture_init(nullptr, nullptr, capture_fakeSpec(&fake)), 0);
    EXPECT_EQ(captureState.captureTimer, 0u);
    capture_release();
    EXPECT_EQ(fake.calls, "open size reader image releaseImage releaseReader close");
}

TEST_F(CaptureLogic, TimerThatDoesNotStartFailsTheInit)
{
    fake.fill(64, 48, 256);
    timer.startResult = 0;
    VlLogCapture log;
    EXPECT_EQ(capture_init(&timerTable, recordStatus, capture_fakeSpec(&fake)), E_FAIL);
    EXPECT_EQ(statusText, "");
    EXPECT_EQ(log.text(), "capture: the 150 ms timer could not be started\n");
    capture_release();
    EXPECT_EQ(fake.calls, "open size reader image timerStart releaseImage releaseReader close");
}

}  // namespace

namespace {

// ---- Change reports ---------------------------------------------------------

class CaptureChangeReports : public CaptureLogic {
protected:
    void SetUp() override
    {
        CaptureLogic::SetUp();
        fake.reportsChanges = 1;
    }

    // Takes the changes and gives them as text: "unknown" or "l,t,r,b ...".
    static std::string take()
    {
        CaptureChanges changes;
        if (capture_takeChanges(&changes) == 0)
            return "none";
        return changesText(changes);
    }
};

TEST_F(CaptureChangeReports, ReportsAreMappedIntoTheWindowAndAPanMakesThemUnknown)
{
    start(200, 100, 800, 80, 40, 50, 30);
    ASSERT_GE(capture_changeDescriptor(), 0);
    EXPECT_EQ(capture_changeDescriptor(), fake.eventFd);
    // The first report after the start covers everything.
    EXPECT_EQ(take(), "unknown");
    EXPECT_EQ(take(), "");

    fake.report({60, 35, 70, 45});     // inside the window
    fake.report({0, 0, 55, 31});       // overlaps its top-left corner
    fake.report({150, 80, 200, 100});  // outside
    EXPECT_EQ(take(), "10,5,20,15 0,0,5,1");

    // A pan (or a new window size) since the last report: everything.
    fake.report({60, 35, 70, 45});
    captureState.panX = 60;
    EXPECT_EQ(take(), "unknown");
    fake.report({60, 35, 70, 45});
    EXPECT_EQ(take(), "0,5,10,15");
    captureState.captureWidth = 40;
    EXPECT_EQ(take(), "unknown");

    // The source says it cannot tell.
    fake.reportAllUnknown();
    EXPECT_EQ(take(), "unknown");
}

TEST_F(CaptureChangeReports, ASourceWithoutReportsSaysSo)
{
    fake.reportsChanges = 0;
    start(64, 48, 256, 64, 48, 0, 0);
    EXPECT_EQ(capture_changeDescriptor(), -1);
    EXPECT_EQ(take(), "none");
}

TEST_F(CaptureChangeReports, AreaGrabReadsAndCopiesOnlyThatArea)
{
    start(200, 100, 832, 80, 40, 50, 30);
    capture_grabArea(10, 5, 20, 8);
    EXPECT_EQ(fake.areaReads, 1);
    // Screen coordinates: the window's origin plus the area.
    EXPECT_EQ(fake.lastArea.left, 60);
    EXPECT_EQ(fake.lastArea.top, 35);
    EXPECT_EQ(fake.lastArea.right, 80);
    EXPECT_EQ(fake.lastArea.bottom, 43);
    const std::vector<uint8_t> whole = expectedBuffer(50, 30);
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 80; ++x) {
            const size_t at = (static_cast<size_t>(y) * 80 + x) * 4;
            const bool inArea = x >= 10 && x < 30 && y >= 5 && y < 13;
            const uint8_t* want = inArea ? whole.data() + at : nullptr;
            if (inArea) {
                ASSERT_EQ(memcmp(buffer.data() + at, want, 4), 0) << x << "," << y;
            } else {
                ASSERT_EQ(buffer[at], SENTINEL) << x << "," << y;
            }
        }
    }
    // An area that leaves the window is clipped; one outside it reads nothing.
    capture_grabArea(70, 30, 50, 50);
    EXPECT_EQ(fake.lastArea.left, 120);
    EXPECT_EQ(fake.lastArea.right, 130);
    EXPECT_EQ(fake.lastArea.bottom, 70);
    capture_grabArea(80, 0, 5, 5);
    EXPECT_EQ(fake.areaReads, 2);
    // The whole window is a whole read.
    capture_grabArea(0, 0, 80, 40);
    EXPECT_EQ(fake.areaReads, 2);
    EXPECT_EQ(buffer, whole);
}

TEST(CaptureChangeList, AFullListMergesWhereItGrowsLeastAndCoversEverything)
{
    CaptureChanges changes = {};
    std::vector<CaptureRect> added;
    for (int32_t i = 0; i < CAPTURE_MAX_CHANGES; ++i) {
        added.push_back(CaptureRect{i * 100, 0, i * 100 + 10, 10});
        capture_addChange(&changes, added.back());
    }
    capture_addChange(&changes, CaptureRect{5, 5, 5, 50});  // empty: ignored
    EXPECT_EQ(changes.count, CAPTURE_MAX_CHANGES);
    added.push_back(CaptureRect{705, 2, 712, 8});  // near the eighth
    capture_addChange(&changes, added.back());
    EXPECT_EQ(changes.count, CAPTURE_MAX_CHANGES);
    EXPECT_EQ(changes.rects[7].left, 700);
    EXPECT_EQ(changes.rects[7].right, 712);
    EXPECT_EQ(changes.rects[0].right, 10);
    for (const CaptureRect& r : added) {
        bool covered = false;
        for (int32_t i = 0; i < changes.count; ++i) {
            const CaptureRect& c = changes.rects[i];
            covered = covered || (c.left <= r.left && c.top <= r.top && c.right >= r.right &&
                                  c.bottom >= r.bottom);
        }
        EXPECT_TRUE(covered) << r.left;
    }
}

}  // namespace

// A screen lost while serving: found once, said once, and the next start
// begins afresh.
std::vector<std::string> lostCalls;

TEST_F(CaptureChangeReports, LostScreenIsSaidOnceAndEndsTheReportsUntilTheNextStart)
{
    start(64, 48, 64 * 4, 64, 48, 0, 0);
    lostCalls.clear();
    capture_setLostHandler([](void*, const char* status) { lostCalls.push_back(status); }, nullptr);
    EXPECT_EQ(capture_lostStatus(), nullptr);
    EXPECT_EQ(take(), "unknown");  // the first report after a start

    VlLogCapture log;
    fake.lostStatus = "Unable to Create Device";
    fake.lostCause = "the stream ended";
    fake.report(CaptureRect{1, 1, 2, 2});
    EXPECT_EQ(take(), "unknown");
    EXPECT_STREQ(capture_lostStatus(), "Unable to Create Device");
    capture_onTimer();
    EXPECT_EQ(take(), "unknown");
    EXPECT_EQ(log.text(), "capture: the stream ended\n");
    EXPECT_EQ(lostCalls, std::vector<std::string>{"Unable to Create Device"});

    capture_release();
    fake.lostStatus = nullptr;
    ASSERT_EQ(capture_init(&timerTable, recordStatus, capture_fakeSpec(&fake)), 0);
    EXPECT_EQ(capture_lostStatus(), nullptr);
    capture_setLostHandler(nullptr, nullptr);
}
