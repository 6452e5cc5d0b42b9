// The panel's handlers against fake subsystems: a fake capture of a chosen
// screen size, a fake address lookup, and a record of every call the panel
// makes to the server, the peer filter and the receiver requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/panel.h"

namespace {

// Each test calls the panel's handlers in the order a user or the capture layer would, then
// compares panelState, the capture fields and one ordered log of calls. The fakes are plain
// functions without a context argument, so they reach their state through the global pWorld, which
// the fixture points at its own World. The panel reads and writes the capture through pointers
// into that World, so a test sees its effects directly. Status texts go into the same log as
// service calls, which lets one list comparison check their order. Parameterised suites repeat a
// scenario for different ends of a waiting Start and different window sizes.
struct FakeCapture {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    int32_t captureWidth = 0;
    int32_t captureHeight = 0;
    // Start sets both offsets to 0, so -1 shows that no run has touched them yet.
    int32_t panX = -1;
    int32_t panY = -1;
    uint8_t* captureBuffer = nullptr;
    int32_t grabBusy = 0;
};

// State of the fakes; reset by the fixture.
struct World {
    FakeCapture capture;
    int32_t displayWidth = 1920;  // what the fake capture finds at init
    int32_t displayHeight = 1080;
    bool screenReadable = true;
    const char* captureFailure = nullptr;  // status text of a failing init
    bool capturePending = false;           // the opening waits for the user
    bool portTaken = false;                // the server cannot open its port
    std::string localAddress = "192.168.1.5";
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    std::vector<std::string> serverArgv;
    int32_t captureAtServerWidth = 0;  // capture size when the server started
    int32_t captureAtServerHeight = 0;
    int32_t webEnabled = -1;  // what serverMain was told last; -1: nothing
};

// The fakes dereference this without a check, so they may run only between SetUp and the end of
// TearDown.
World* pWorld = nullptr;

// The buffer is both input and output: it arrives with the receiver's address and leaves with the
// local one, or empty when there is no match. The call is logged first because the input is then
// overwritten.
void fakeLocalAddressFor(char* buffer)
{
    // Matches like the real lookup: the first three fields of 192.168.1.x.
    pWorld->calls.push_back(std::string("localAddressFor ") + buffer);
    if (std::strncmp(buffer, "192.168.1.", 10) == 0)
        std::snprintf(buffer, 70, "%s", pWorld->localAddress.c_str());
    else
        buffer[0] = '\0';
}

int32_t fakeCaptureInit()
{
    pWorld->calls.push_back("captureInit");
    // The size is stored before the outcome is chosen, so a pending opening already has its screen
    // size when the test later calls OnCaptureOpened(0).
    pWorld->capture.screenWidth = pWorld->displayWidth;
    pWorld->capture.screenHeight = pWorld->displayHeight;
    if (pWorld->capturePending)
        return PANEL_CAPTURE_PENDING;
    if (pWorld->captureFailure) {
        // The text passes through the panel to recordStatus, so it appears in the log between
        // captureInit and captureRelease.
        ShowStatus(pWorld->captureFailure);
        return -1;
    }
    return 0;
}

void fakeCaptureRelease() { pWorld->calls.push_back("captureRelease"); }

// A failed reading returns 0 and leaves both outputs untouched. A successful one may still deliver
// 0 x 0, which the panel has to handle separately. This fake logs nothing, so measurements never
// appear in the expected call lists.
int32_t fakeScreenSize(int32_t* width, int32_t* height)
{
    if (!pWorld->screenReadable)
        return 0;
    *width = pWorld->displayWidth;
    *height = pWorld->displayHeight;
    return 1;
}

// A null address means no restriction and is logged as "any".
void fakeSetPeerFilter(uint16_t port, const char* allowed)
{
    pWorld->calls.push_back("setPeerFilter " + std::to_string(port) + " " +
                            (allowed ? allowed : "any"));
}

// Returns at once instead of serving. It copies the arguments into strings and notes the window
// size at this moment, so the tests prove that the geometry was settled before the server started,
// not merely by the end of Start.
void fakeServerMain(int32_t argc, char** argv)
{
    pWorld->calls.push_back("serverMain");
    pWorld->serverArgv.assign(argv, argv + argc);
    pWorld->captureAtServerWidth = pWorld->capture.captureWidth;
    pWorld->captureAtServerHeight = pWorld->capture.captureHeight;
    // The engine reads the whole window at start-up: touch its last byte.
    const FakeCapture& c = pWorld->capture;
    // The buffer must cover the whole screen at 4 bytes a pixel even when the window is smaller:
    // 1920 x 1080 gives last index 8294399. The cast comes first so that the product is computed
    // in size_t.
    if (c.captureBuffer)
        c.captureBuffer[static_cast<size_t>(c.screenWidth) * c.screenHeight * 4 - 1] = 1;
}

void fakeServerShutdown() { pWorld->calls.push_back("serverShutdown"); }

int32_t fakeOpenStream(const char* receiver, const char* local)
{
    pWorld->calls.push_back(std::string("openStream ") + receiver + " " + local);
    return 0;
}

void fakeHome(const char* receiver) { pWorld->calls.push_back(std::string("home ") + receiver); }

// Not logged. With portTaken set, the panel learns of the failure from this answer, since
// serverMain itself returns nothing.
int32_t fakeServerListening() { return pWorld->portTaken ? 0 : 1; }

// Keeps each text twice: in statuses to find the last one shown, and in calls to fix its place
// among the service calls.
void recordStatus(const char* text, void*)
{
    pWorld->statuses.push_back(text);
    pWorld->calls.push_back(std::string("status ") + text);
}

void fakeSetWebEnabled(int32_t enabled) { pWorld->webEnabled = enabled; }

// The web port listens only when it was enabled, as the live one does.
void fakeWebAddress(const char* local, char* buffer, int32_t size)
{
    std::snprintf(buffer, static_cast<size_t>(size), "%s",
                  pWorld->webEnabled == 1 ? (std::string("http://") + local + ":5801/#k=k1").c_str()
                                          : "");
}

const PanelServices fakeServices = {
    fakeLocalAddressFor, fakeCaptureInit,   fakeCaptureRelease,
    fakeScreenSize,      fakeSetPeerFilter, fakeServerMain,
    fakeServerShutdown,  fakeOpenStream,    fakeHome,
    fakeServerListening, fakeSetWebEnabled, fakeWebAddress,
};

// Gives each test a fresh World and a reset panel, and ends a run that the test left going.
class PanelTest : public testing::Test {
protected:
    void SetUp() override
    {
        pWorld = &world;
        // These are pointers into world.capture, not copies. Six of the eight have the same type,
        // so a wrong order would compile and mix up widths, heights and offsets.
        view = {&world.capture.screenWidth,   &world.capture.screenHeight,
                &world.capture.captureWidth,  &world.capture.captureHeight,
                &world.capture.panX,          &world.capture.panY,
                &world.capture.captureBuffer, &world.capture.grabBusy};
        panel_setServices(&fakeServices, &view);
        panel_setStatusSink(recordStatus, nullptr);
        // panelState is global and outlives a test. Without the reset, a chosen resolution or
        // allowAnyViewer = 1 could leak into the next one.
        panel_reset();
    }
    void TearDown() override
    {
        // Many tests finish with the server running. OnExit still calls the fakes and the status
        // sink, so it must come before both are detached.
        OnExit();
        panel_setStatusSink(nullptr, nullptr);
        pWorld = nullptr;
    }

    // Changes only what the next captureInit or size query finds. The capture's own screen size
    // stays as it was until then.
    void setScreen(int32_t width, int32_t height)
    {
        world.displayWidth = width;
        world.displayHeight = height;
    }
    void startRun() { OnStart("192.168.1.20"); }
    std::string lastStatus() const { return world.statuses.empty() ? "" : world.statuses.back(); }

    World world;
    PanelCapture view{};
};

TEST_F(PanelTest, StartWithDefaultsOnFullHdScreen)
{
    startRun();

    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_STREQ(panelState.receiverAddress, "192.168.1.20");
    EXPECT_STREQ(panelState.localAddress, "192.168.1.5");
    // The size argument is height before width: a window 600 wide and 400 high is passed as
    // "400x600".
    EXPECT_EQ(world.serverArgv, (std::vector<std::string>{"vlserver", "-m", "0", "-s", "400x600"}));
    EXPECT_EQ(world.captureAtServerWidth, 600);
    EXPECT_EQ(world.captureAtServerHeight, 400);
    EXPECT_EQ(world.capture.panX, 0);
    EXPECT_EQ(world.capture.panY, 0);
    ASSERT_NE(world.capture.captureBuffer, nullptr);
    EXPECT_EQ(panelState.fitToScreen, 0);
    // The order matters: the address is checked before the capture opens, the peer filter is in
    // place before the server runs, and the receiver is asked to connect only once there is a
    // server.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "localAddressFor 192.168.1.20",
                               "status Communicating to server",
                               "captureInit",
                               "setPeerFilter 5901 192.168.1.20",
                               "serverMain",
                               "openStream 192.168.1.20 192.168.1.5",
                           }));
}

// A screen whose opening asks the user: Start waits with nothing but the
// capture begun, and goes on when the opening has ended.  "PC Resolution"
// chosen while the screen could not be measured takes the size of the
// screen Start opened.
TEST_F(PanelTest, StartWaitsForTheScreenAndPcResolutionTakesItsSize)
{
    world.screenReadable = false;
    world.capturePending = true;
    setScreen(1280, 720);
    // Chosen while the screen cannot be read, so the size has to be filled in later from the
    // capture that Start opens.
    OnResolutionSelected(2);
    startRun();
    EXPECT_EQ(panelState.starting, 1);
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(world.calls.back(), "captureInit");
    startRun();  // a second Start while waiting changes nothing
    EXPECT_EQ(world.calls.back(), "captureInit");

    OnCaptureOpened(0);
    EXPECT_EQ(panelState.starting, 0);
    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(world.serverArgv,
              (std::vector<std::string>{"vlserver", "-m", "0", "-s", "720x1280"}));
    EXPECT_EQ(world.captureAtServerWidth, 1280);
    EXPECT_EQ(world.captureAtServerHeight, 720);
    EXPECT_EQ(panelState.fitToScreen, 0);
}

// One way to end a waiting Start. The handlers are given as lambdas without captures, which
// convert to the plain function pointer.
struct WaitEnd {
    const char* name;
    void (*end)();
    std::vector<std::string> calls;  // after captureInit
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const WaitEnd& c, std::ostream* os) { *os << c.name; }

class PanelStartWaits : public PanelTest, public testing::WithParamInterface<WaitEnd> {};

// Stop, Exit or a failed opening end a waiting Start: the capture is
// released, no server starts, the receiver is not contacted, and a late
// report of the opening changes nothing.
TEST_P(PanelStartWaits, EndsWithoutServer)
{
    world.capturePending = true;
    startRun();
    // Drops the entries up to captureInit, so the expected lists hold only what the ending itself
    // does.
    world.calls.clear();
    GetParam().end();
    EXPECT_EQ(world.calls, GetParam().calls);
    EXPECT_EQ(panelState.starting, 0);
    EXPECT_EQ(panelState.serverStarted, 0);
    world.calls.clear();
    // Reports success, the outcome that would start the server if the panel were still waiting.
    OnCaptureOpened(0);
    EXPECT_TRUE(world.calls.empty());
    EXPECT_EQ(panelState.serverStarted, 0);
}

// No serverShutdown or setPeerFilter is expected, because a waiting Start has not reached those
// steps. A failed opening also shows no "Server Stopped" text, as the user did not stop anything.
const WaitEnd waitEnds[] = {
    {"Stop", [] { OnStop(); }, {"captureRelease", "status Server Stopped !!"}},
    {"Exit", [] { OnExit(); }, {"captureRelease", "status Server Stopped !!"}},
    {"OpeningFailed", [] { OnCaptureOpened(-1); }, {"captureRelease"}},
};

INSTANTIATE_TEST_SUITE_P(Ends, PanelStartWaits, testing::ValuesIn(waitEnds),
                         [](const testing::TestParamInfo<WaitEnd>& paramInfo) {
                             // The name becomes part of the test name, so it must be unique within
                             // the table and contain only characters GoogleTest accepts there.
                             return std::string(paramInfo.param.name);
                         });

// sizeArgument is the chosen resolution as the server receives it, while captureWidth and
// captureHeight are the window actually grabbed. The two differ when the picture is fitted to the
// screen.
struct ResolutionCase {
    const char* name;
    int32_t index;
    int32_t fitTicked;
    int32_t screenWidth, screenHeight;
    const char* sizeArgument;
    int32_t captureWidth, captureHeight;
    int32_t fitAfter;
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

// A resolution larger than the screen in either direction forces the fit. On 1000 x 1080, width
// 1023 is too large though height 768 is not, so the window becomes 1000 x 1080 while the argument
// stays "768x1023". An equal size, as in PcResolution, forces nothing, and index -1 keeps the
// default 600 x 400.
const ResolutionCase resolutionCases[] = {
    {"FourThree", 0, 0, 1920, 1080, "768x1023", 1023, 768, 0},
    {"FourThreeFit", 0, 1, 1920, 1080, "768x1023", 1920, 1080, 1},
    {"FourThreeSmallScreenForcesFit", 0, 0, 800, 600, "768x1023", 800, 600, 1},
    {"SixteenNine", 1, 0, 1920, 1080, "600x1023", 1023, 600, 0},
    {"PcResolution", 2, 0, 1366, 768, "768x1366", 1366, 768, 0},
    {"NoSelection", -1, 0, 1920, 1080, "400x600", 600, 400, 0},
    {"WidthOnlyTooLarge", 0, 0, 1000, 1080, "768x1023", 1000, 1080, 1},
};

class ResolutionTest : public PanelTest, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(ResolutionTest, StartSizesTheWindow)
{
    const ResolutionCase& c = GetParam();
    // Must precede OnResolutionSelected, because index 2 measures the screen at the moment it is
    // chosen.
    setScreen(c.screenWidth, c.screenHeight);
    OnResolutionSelected(c.index);
    OnFitToScreen(c.fitTicked);
    startRun();

    // A fatal check, since the next line reads element 4.
    ASSERT_EQ(world.serverArgv.size(), 5u);
    EXPECT_EQ(world.serverArgv[4], c.sizeArgument);
    EXPECT_EQ(world.captureAtServerWidth, c.captureWidth);
    EXPECT_EQ(world.captureAtServerHeight, c.captureHeight);
    EXPECT_EQ(panelState.fitToScreen, c.fitAfter);

    // A forced fit outlives the run until the box is clicked.
    OnStop();
    EXPECT_EQ(panelState.fitToScreen, c.fitAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolutionTest, testing::ValuesIn(resolutionCases),
                         [](const testing::TestParamInfo<ResolutionCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(PanelTest, PcResolutionReadsTheScreenWhenChosenAndNeverGivesZero)
{
    setScreen(1366, 768);
    OnResolutionSelected(2);  // before any Start
    EXPECT_EQ(panelState.targetWidth, 1366);
    EXPECT_EQ(panelState.targetHeight, 768);

    // Sets 1023 x 600 as a known earlier choice. Both an unreadable screen and a reported size of
    // 0 x 0 must leave it in place.
    OnResolutionSelected(1);
    world.screenReadable = false;
    OnResolutionSelected(2);
    EXPECT_EQ(panelState.targetWidth, 1023);
    EXPECT_EQ(panelState.targetHeight, 600);

    world.screenReadable = true;
    setScreen(0, 0);
    OnResolutionSelected(2);
    EXPECT_EQ(panelState.targetWidth, 1023);
    EXPECT_EQ(panelState.targetHeight, 600);
}

// Records the offset after each pan, so element i holds the position after i + 1 steps.
std::vector<int32_t> panRight(int32_t times, int32_t* offset)
{
    std::vector<int32_t> seen;
    for (int32_t i = 0; i < times; ++i) {
        OnPanHorizontal(1);
        seen.push_back(*offset);
    }
    return seen;
}

// "Let browsers watch" reaches the server's start; the address browsers
// open is held for the front end while the run lasts, and only then.
TEST_F(PanelTest, LetBrowsersWatchOpensTheWebPortForTheRunOnly)
{
    startRun();
    EXPECT_EQ(world.webEnabled, 0);
    EXPECT_STREQ(panelState.webAddress, "");
    OnStop();

    OnLetBrowsersWatch(1);
    startRun();
    ASSERT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(world.webEnabled, 1);
    EXPECT_STREQ(panelState.webAddress, "http://192.168.1.5:5801/#k=k1");
    OnStop();
    EXPECT_STREQ(panelState.webAddress, "");

    OnLetBrowsersWatch(0);
    startRun();
    EXPECT_EQ(world.webEnabled, 0);
    EXPECT_STREQ(panelState.webAddress, "");
}

TEST_F(PanelTest, PanRightStopsAtTheScreenEdge)
{
    startRun();
    // Each pan moves 10 pixels and the limit is 1920 - 600 = 1320. The 132nd pan, element 131,
    // reaches it exactly and later ones stay there.
    std::vector<int32_t> seen = panRight(134, &world.capture.panX);
    EXPECT_EQ(seen[0], 10);
    EXPECT_EQ(seen[1], 20);
    EXPECT_EQ(seen[131], 1320);
    EXPECT_EQ(seen[132], 1320);
    EXPECT_EQ(seen[133], 1320);

    // Seventy steps would give 700, so the offset must stop at the limit.
    for (int32_t i = 0; i < 70; ++i)
        OnPanVertical(1);
    EXPECT_EQ(world.capture.panY, 680);  // 1080 - 400
}

TEST_F(PanelTest, PanRightThenLeftOnNarrowScreen)
{
    setScreen(1366, 768);
    OnResolutionSelected(0);
    startRun();
    // The limit is 1366 - 1023 = 343, not a multiple of 10. After 34 pans the offset is 340, and
    // the 35th is cut to 343 instead of 350.
    std::vector<int32_t> right = panRight(36, &world.capture.panX);
    EXPECT_EQ(right[33], 340);
    EXPECT_EQ(right[34], 343);
    EXPECT_EQ(right[35], 343);

    std::vector<int32_t> left;
    for (int32_t i = 0; i < 36; ++i) {
        OnPanHorizontal(-1);
        left.push_back(world.capture.panX);
    }
    // Going back starts from the clamped 343, so the offsets run 333, 323 and so on down to 3, and
    // the next step is cut to 0 rather than -7.
    EXPECT_EQ(left[0], 333);
    EXPECT_EQ(left[1], 323);
    EXPECT_EQ(left[33], 3);
    EXPECT_EQ(left[34], 0);
    EXPECT_EQ(left[35], 0);

    // The window is as high as the screen: vertical pans keep 0.
    OnPanVertical(1);
    EXPECT_EQ(world.capture.panY, 0);
}

TEST_F(PanelTest, PanIgnoresOtherStepsIdleRunsAndFit)
{
    OnPanHorizontal(1);  // idle
    EXPECT_EQ(world.capture.panX, -1);

    startRun();
    // Only 1 and -1 count as pan steps. Other values are ignored, not scaled: 2 and 5 would
    // otherwise move the window off 0.
    for (int32_t step : {0, 2, -2, 5, -100}) {
        OnPanHorizontal(step);
        OnPanVertical(step);
    }
    EXPECT_EQ(world.capture.panX, 0);
    EXPECT_EQ(world.capture.panY, 0);

    OnFitToScreen(1);  // pans follow the box at once
    OnPanHorizontal(1);
    OnPanVertical(1);
    EXPECT_EQ(world.capture.panX, 0);
    EXPECT_EQ(world.capture.panY, 0);
}

TEST_F(PanelTest, UntickingAForcedFitKeepsTheWindowOnTheScreen)
{
    setScreen(800, 600);
    OnResolutionSelected(0);
    startRun();
    ASSERT_EQ(panelState.fitToScreen, 1);
    // Unticking does not shrink the window during the run. It still covers 800 x 600, which leaves
    // 800 - 800 = 0 pixels to pan.
    OnFitToScreen(0);
    for (int32_t i = 0; i < 5; ++i) {
        OnPanHorizontal(1);
        OnPanVertical(1);
    }
    EXPECT_EQ(world.capture.panX, 0);
    EXPECT_EQ(world.capture.panY, 0);
    // The rule behind the pan limits: offset plus window never exceeds the screen, or the grab
    // would read outside it.
    EXPECT_LE(world.capture.panX + world.capture.captureWidth, world.capture.screenWidth);
    EXPECT_LE(world.capture.panY + world.capture.captureHeight, world.capture.screenHeight);
}

TEST_F(PanelTest, StartTwiceChangesNothing)
{
    startRun();
    // Moves off the corner so that a hidden restart, which would set the offset back to 0, is
    // noticed below.
    OnPanHorizontal(1);
    world.calls.clear();
    OnResolutionSelected(0);
    OnStart("192.168.1.30");
    EXPECT_EQ(world.calls, (std::vector<std::string>{"status Already started !!"}));
    EXPECT_STREQ(panelState.receiverAddress, "192.168.1.20");
    EXPECT_EQ(world.capture.panX, 10);
}

TEST_F(PanelTest, StopWhenIdleDoesNothing)
{
    OnStop();
    EXPECT_TRUE(world.calls.empty());
}

TEST_F(PanelTest, StopEndsTheRunAndSendsHome)
{
    startRun();
    OnPanHorizontal(1);
    world.calls.clear();
    world.capture.grabBusy = 1;
    OnStop();
    // The server goes down before the capture it reads from is released, and the receiver is sent
    // home last, after the local side has ended.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "serverShutdown",
                               "setPeerFilter 5901 any",
                               "captureRelease",
                               "status Server Stopped !!",
                               "home 192.168.1.20",
                           }));
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(world.capture.captureBuffer, nullptr);
    EXPECT_EQ(world.capture.grabBusy, 0);
    EXPECT_EQ(world.capture.panX, 10);  // kept until the next Start

    world.calls.clear();
    OnStop();
    EXPECT_TRUE(world.calls.empty());

    startRun();  // the next run starts at the corner again
    EXPECT_EQ(world.capture.panX, 0);
}

// A screen lost while serving (sharing stopped from the desktop) ends the
// run like Stop, and its status text is the last word on the status line.
TEST_F(PanelTest, LostScreenEndsTheRunWithItsStatusAndTheNextStartWorks)
{
    OnCaptureLost("Unable to Create Device");  // no run: nothing happens
    EXPECT_TRUE(world.calls.empty());

    startRun();
    world.calls.clear();
    OnCaptureLost("Unable to Create Device");
    // The same steps as Stop, then the reason. It has to follow "Server Stopped !!", which would
    // otherwise replace it on the status line.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "serverShutdown",
                               "setPeerFilter 5901 any",
                               "captureRelease",
                               "status Server Stopped !!",
                               "home 192.168.1.20",
                               "status Unable to Create Device",
                           }));
    EXPECT_EQ(lastStatus(), "Unable to Create Device");
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(world.capture.captureBuffer, nullptr);

    startRun();
    EXPECT_EQ(panelState.serverStarted, 1);
}

TEST_F(PanelTest, ExitWhileRunningSkipsTheReceiver)
{
    startRun();
    world.calls.clear();
    world.capture.grabBusy = 1;
    OnExit();
    // Like Stop but without the home request.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "serverShutdown",
                               "setPeerFilter 5901 any",
                               "captureRelease",
                               "status Server Stopped !!",
                           }));
    EXPECT_EQ(world.capture.captureBuffer, nullptr);
    // Exit leaves the busy flag alone, whereas Stop clears it for a later run.
    EXPECT_EQ(world.capture.grabBusy, 1);

    world.calls.clear();
    OnExit();
    EXPECT_TRUE(world.calls.empty());
}

TEST_F(PanelTest, InvalidAddressStartsNothing)
{
    // Another subnet, an empty text, another network, and a prefix without its last dot. Each gets
    // an empty local address, so Start ends before the capture is opened.
    for (const char* text : {"192.168.2.20", "", "10.0.0.1", "192.168.1"}) {
        SCOPED_TRACE(text);
        world.calls.clear();
        OnStart(text);
        EXPECT_EQ(world.calls,
                  (std::vector<std::string>{std::string("localAddressFor ") + text,
                                            "status Invalid Server ip, pls check !!"}));
        EXPECT_EQ(panelState.serverStarted, 0);
    }
    startRun();  // a retry with a good address works
    EXPECT_EQ(panelState.serverStarted, 1);
}

TEST_F(PanelTest, FailedCaptureEndsStartAndCanBeRetried)
{
    world.captureFailure = "Unable to Create Device";
    startRun();
    // The capture is released even though its init failed, and neither the filter nor the server
    // is touched.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "localAddressFor 192.168.1.20",
                               "status Communicating to server",
                               "captureInit",
                               "status Unable to Create Device",
                               "captureRelease",
                           }));
    EXPECT_EQ(lastStatus(), "Unable to Create Device");
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(world.capture.captureBuffer, nullptr);

    world.calls.clear();
    OnStop();  // nothing to stop, no home request
    EXPECT_TRUE(world.calls.empty());

    world.captureFailure = nullptr;
    startRun();
    EXPECT_EQ(panelState.serverStarted, 1);
}

TEST_F(PanelTest, PortThatCannotBeOpenedEndsStartWithoutContactingTheReceiver)
{
    world.portTaken = true;
    startRun();
    // The server has already been called when the port proves unavailable, so filter and capture
    // are undone as in Stop. The port message takes the place of "Server Stopped !!", and no
    // openStream or home follows.
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "localAddressFor 192.168.1.20",
                               "status Communicating to server",
                               "captureInit",
                               "setPeerFilter 5901 192.168.1.20",
                               "serverMain",
                               "serverShutdown",
                               "setPeerFilter 5901 any",
                               "captureRelease",
                               "status Unable to open port 5901",
                           }));
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(world.capture.captureBuffer, nullptr);

    world.calls.clear();
    OnStop();  // nothing runs: no home request
    EXPECT_TRUE(world.calls.empty());

    world.portTaken = false;
    startRun();
    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(world.calls.back(), "openStream 192.168.1.20 192.168.1.5");
}

TEST_F(PanelTest, StartUsesTheFieldsCurrentText)
{
    OnAddressFieldChanged("192.168.1.2");
    OnStart("192.168.1.20");  // digits typed after the last notification
    EXPECT_STREQ(panelState.receiverAddress, "192.168.1.20");
    // Needed before the second Start, which would be refused while a run is active.
    OnStop();

    OnAddressFieldChanged("192.168.1.21");
    // Without a text of its own, Start falls back to the last one the field reported.
    OnStart(nullptr);
    EXPECT_STREQ(panelState.receiverAddress, "192.168.1.21");
}

TEST_F(PanelTest, AllowAnyViewerLiftsThePeerFilter)
{
    // Set after the fixture's reset, which would otherwise clear it.
    panelState.allowAnyViewer = 1;
    startRun();
    // Element 3 follows the address lookup, the status text and captureInit.
    EXPECT_EQ(world.calls[3], "setPeerFilter 5901 any");
}

TEST_F(PanelTest, LongAddressTextIsCutToTheBuffer)
{
    std::string text(200, '1');
    OnStart(text.c_str());
    // 79 characters and the terminator fill 80 bytes. The cut text does not match the lookup's
    // prefix, so no server starts.
    EXPECT_EQ(std::strlen(panelState.receiverAddress), 79u);
    EXPECT_EQ(panelState.serverStarted, 0);
}

}  // namespace
