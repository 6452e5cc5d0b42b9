// The Wayland screen source against a real stack: a headless compositor that
// shows the pattern client full screen, PipeWire, and the desktop portal
// with the test back end, all in a session of the test's own.  The source
// runs in this process, the way the programs run it.
//
// Port 5901 is fixed, so CTest runs this program in a private network
// namespace (see CMakeLists.txt).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_cli.h"
#include "capture/capture_loop.h"
#include "capture/capture_source.h"
#include "capture/sources/portal_session.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/support/capture_server.h"
#include "tests/support/child_process.h"
#include "tests/support/status_record.h"
#include "tests/support/test_viewer.h"
#include "tests/wayland/pattern.h"
#include "tests/wayland/wayland_session.h"
#include "vnc/vnc_server.h"

namespace {

using vltest::ChildProcess;
using vltest::WaylandSession;
using vltest::WaylandSessionOptions;

constexpr int SCREEN_W = 1280;
constexpr int SCREEN_H = 720;

int64_t nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Entries of a /proc folder: the process's descriptors or threads.
int countEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

class PortalSource : public testing::Test {
protected:
    void TearDown() override
    {
        capture_setLostHandler(nullptr, nullptr);
        capture_release();
        captureState = CaptureState{};
        if (client.pid() > 0)
            client.stop(SIGTERM);
        session.stop();
    }

    void startSession(const WaylandSessionOptions& options = {})
    {
        ASSERT_TRUE(session.start(options)) << session.error();
        session.applyToThisProcess();
        vltest::statusText.clear();
    }

    // The pattern client full screen, showing variant 0.
    void showPattern()
    {
        ASSERT_TRUE(session.startClient(client, {WaylandSession::patternClientProgram()},
                                        session.folder() + "/pattern.log"));
        waitForVariant(0);
    }

    void waitForVariant(int variant)
    {
        const std::string line = "ready " + std::to_string(SCREEN_W) + " " +
                                 std::to_string(SCREEN_H) + " " + std::to_string(variant) + "\n";
        ASSERT_TRUE(
            vltest::waitFor([&] { return client.output().find(line) != std::string::npos; }, 20000))
            << client.output();
    }

    void nextVariant(int variant)
    {
        ASSERT_EQ(kill(client.pid(), SIGUSR1), 0);
        waitForVariant(variant);
    }

    // Starts the capture of the whole screen into `buffer`.
    int32_t startCapture()
    {
        captureState = CaptureState{};
        int32_t result = capture_init(nullptr, vltest::recordStatus, capture_portalSpec());
        // The portal answers through the service loop.
        if (result == CAPTURE_PENDING)
            result = capture_waitOpened(nullptr);
        if (result == 0) {
            buffer.assign(
                static_cast<size_t>(captureState.screenWidth) * captureState.screenHeight * 4, 0);
            captureState.captureBuffer = buffer.data();
            captureState.captureWidth = captureState.screenWidth;
            captureState.captureHeight = captureState.screenHeight;
        }
        return result;
    }

    // Pixels of the capture buffer (the whole screen) that differ from the
    // pattern's variant.
    int mismatches(int variant, std::string* first) const
    {
        int wrong = 0;
        for (int y = 0; y < SCREEN_H; ++y) {
            for (int x = 0; x < SCREEN_W; ++x) {
                const uint8_t* p = buffer.data() + (static_cast<size_t>(y) * SCREEN_W + x) * 4;
                const uint32_t seen = static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
                if (seen != vltest_patternPixel(x, y, variant) && wrong++ == 0) {
                    char text[80];
                    snprintf(text, sizeof text, "first at %d,%d: %06x, not %06x", x, y, seen,
                             vltest_patternPixel(x, y, variant));
                    *first = text;
                }
            }
        }
        return wrong;
    }

    // Waits for change reports and grabs until the screen shows the
    // variant; the number of reports taken on the way.
    int grabUntil(int variant, int* wrongOut, std::string* first)
    {
        int reports = 0;
        const int64_t deadline = nowMs() + 20000;
        *wrongOut = -1;
        while (nowMs() < deadline) {
            pollfd ready = {capture_changeDescriptor(), POLLIN, 0};
            if (poll(&ready, 1, 100) == 1) {
                CaptureChanges changes;
                capture_takeChanges(&changes);
                ++reports;
            }
            capture_grab();
            *wrongOut = mismatches(variant, first);
            if (*wrongOut == 0)
                break;
        }
        return reports;
    }

    std::string permissionPath() const
    {
        return session.folder() + "/home/.local/state/vlmirror/screencast-permission";
    }

    WaylandSession session;
    ChildProcess client;
    std::vector<uint8_t> buffer;
};

TEST_F(PortalSource, GrantedMonitorIsReadPixelForPixelAndItsChangesAreReported)
{
    startSession();
    showPattern();
    VlLogCapture log;
    ASSERT_EQ(startCapture(), 0) << vltest::statusText << log.text();
    EXPECT_EQ(captureState.screenWidth, SCREEN_W);
    EXPECT_EQ(captureState.screenHeight, SCREEN_H);
    EXPECT_EQ(vltest::statusText, "");
    ASSERT_GE(capture_changeDescriptor(), 0);

    int wrong = -1;
    std::string first;
    grabUntil(0, &wrong, &first);
    EXPECT_EQ(wrong, 0) << first;

    nextVariant(1);
    const int reports = grabUntil(1, &wrong, &first);
    EXPECT_EQ(wrong, 0) << first;
    EXPECT_GT(reports, 0);  // the new frame woke the loop's descriptor
    EXPECT_EQ(capture_lostStatus(), nullptr);
}

// The first grab after a start, made at once, already shows the screen:
// it waits for the desktop's first frame instead of giving the black images
// the frames start as.  (The first start only waits until the compositor's
// animation of the new window is over: the second one is a start on a still
// screen.)
TEST_F(PortalSource, TheFirstGrabShowsTheScreenNotBlack)
{
    startSession();
    showPattern();
    VlLogCapture log;
    ASSERT_EQ(startCapture(), 0) << vltest::statusText << log.text();
    int wrong = -1;
    std::string first;
    grabUntil(0, &wrong, &first);
    ASSERT_EQ(wrong, 0) << first;
    capture_release();

    ASSERT_EQ(startCapture(), 0) << vltest::statusText << log.text();
    capture_grab();
    EXPECT_EQ(mismatches(0, &first), 0) << first;
}

// ---- Through the server to a libvncclient viewer ----------------------

using Viewer = vltest::TestViewer;

// A window of the screen served 1:1: its size and where it sits.
struct WindowCase {
    const char* name;
    int width, height;
    int panX, panY;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Viewer pixels that differ from the pattern seen through the window; -1
// while the viewer has no frame of the window's size.
int viewerMismatches(Viewer* viewer, const WindowCase& c, int variant)
{
    std::lock_guard<std::mutex> guard(viewer->lock);
    if (viewer->width != c.width || viewer->height != c.height)
        return -1;
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const uint8_t* p = viewer->frame.data() + (static_cast<size_t>(y) * c.width + x) * 4;
            const uint32_t seen = static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
            wrong += seen != vltest_patternPixel(c.panX + x, c.panY + y, variant);
        }
    }
    return wrong;
}

// Timer passes (one loop iteration with a tick each; the stream's frames
// wake the loop in between) until the viewer shows the variant, or 20 s.
int pumpUntilShown(Viewer* viewer, const WindowCase& c, int variant)
{
    int wrong = -1;
    const int64_t deadline = nowMs() + 20000;
    while (nowMs() < deadline && !viewer->failed) {
        vl_serverIterate(20, 0);
        capture_onTimer();
        wrong = viewerMismatches(viewer, c, variant);
        if (wrong == 0)
            break;
    }
    return wrong;
}

class PortalToViewer : public PortalSource, public testing::WithParamInterface<WindowCase> {};

// The compositor's picture reaches the viewer exactly, through the whole
// chain the command-line server uses, and so does a change of it.
TEST_P(PortalToViewer, ViewerShowsTheWaylandScreenPixelForPixelAndFollowsIt)
{
    const WindowCase& c = GetParam();
    startSession();
    showPattern();
    captureState = CaptureState{};
    CaptureCliOptions options = {};
    options.source = CAPTURE_SOURCE_PORTAL;
    ASSERT_EQ(capture_openForCli(options, nullptr), 1) << vltest::statusText;
    ASSERT_EQ(captureState.screenWidth, SCREEN_W);
    ASSERT_GE(capture_changeDescriptor(), 0);
    captureState.captureWidth = c.width;
    captureState.captureHeight = c.height;
    captureState.panX = c.panX;
    captureState.panY = c.panY;

    vltest::startServerOnCapture(c.height, c.width);

    Viewer viewer;
    std::thread viewerThread(vltest::runTestViewer, &viewer);
    EXPECT_EQ(pumpUntilShown(&viewer, c, 0), 0) << "first picture";
    nextVariant(1);
    EXPECT_EQ(pumpUntilShown(&viewer, c, 1), 0) << "after the change";
    EXPECT_FALSE(viewer.failed);

    viewer.stop = true;
    for (int i = 0; i < 4; ++i)
        capture_onTimer();
    viewerThread.join();
    vnc_serverShutdown();
    capture_closeForCli();
}

const WindowCase windowCases[] = {
    {"WholeScreen", SCREEN_W, SCREEN_H, 0, 0},
    {"PanWindow", 600, 400, 333, 111},
};

INSTANTIATE_TEST_SUITE_P(Windows, PortalToViewer, testing::ValuesIn(windowCases),
                         [](const testing::TestParamInfo<WindowCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// ---- The portal's permission ------------------------------------------

std::string readAll(const std::string& path) { return vltest::readFile(path); }

// The back end's events once the portal has closed the last session (it
// does so on its own time after the release), sorted.
std::vector<std::string> backendEvents(const WaylandSession& session)
{
    std::vector<std::string> events;
    vltest::waitFor(
        [&] {
            events = session.backendLog();
            return !events.empty() && events.back() == "close";
        },
        5000);
    std::sort(events.begin(), events.end());
    return events;
}

TEST_F(PortalSource, PermissionIsKeptPrivateAndTheNextStartAsksNobody)
{
    startSession();
    ASSERT_EQ(startCapture(), 0) << vltest::statusText;
    capture_release();
    EXPECT_EQ(backendEvents(session), (std::vector<std::string>{"close", "picker", "start"}));
    ASSERT_FALSE(readAll(permissionPath()).empty());
    struct stat info = {};
    ASSERT_EQ(stat(permissionPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((session.folder() + "/home/.local/state/vlmirror").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    session.clearBackendLog();
    ASSERT_EQ(startCapture(), 0) << vltest::statusText;
    capture_release();
    EXPECT_EQ(backendEvents(session), (std::vector<std::string>{"close", "restored", "start"}));
    // The token the portal gave for this start is kept for the next one.
    EXPECT_FALSE(readAll(permissionPath()).empty());
}

struct RefusalCase {
    const char* name;
    const char* mode;        // the back end's knob for the second start
    const char* storedText;  // replaces the stored token; null keeps it
    bool frontEndRefuses;    // the portal refuses the token before the back end sees it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PortalRefusedPermission : public PortalSource,
                                public testing::WithParamInterface<RefusalCase> {};

// A permission the portal no longer honours is dropped: the user is asked
// again, and what they grant then is kept instead.
TEST_P(PortalRefusedPermission, AsksAgainAndKeepsTheNewPermission)
{
    const RefusalCase& c = GetParam();
    startSession();
    ASSERT_EQ(startCapture(), 0) << vltest::statusText;
    capture_release();
    // The portal closes the session on its own time: wait for it, so that
    // its close is not counted with the next start.
    EXPECT_EQ(backendEvents(session), (std::vector<std::string>{"close", "picker", "start"}));
    if (c.storedText != nullptr) {
        std::ofstream(permissionPath()) << c.storedText;
    }
    session.setBackendMode(c.mode);
    session.clearBackendLog();
    VlLogCapture log;
    ASSERT_EQ(startCapture(), 0) << vltest::statusText << log.text();
    capture_release();
    // A refused token is said in one line, and the session it was sent in
    // is closed before the user is asked.
    std::vector<std::string> expected = {"close", "picker", "start"};
    if (c.frontEndRefuses) {
        expected.insert(expected.begin(), "close");
        EXPECT_EQ(log.text().rfind("capture: the portal refused the stored screen-sharing "
                                   "permission (ScreenCast.SelectSources failed: "
                                   "org.freedesktop.portal.Error.InvalidArgument",
                                   0),
                  0u)
            << log.text();
    }
    EXPECT_EQ(backendEvents(session), expected);
    EXPECT_FALSE(readAll(permissionPath()).empty());
    if (c.storedText != nullptr) {
        EXPECT_NE(readAll(permissionPath()), c.storedText);
    }

    // What the user granted the second time holds for the third start.
    session.setBackendMode("grant");
    session.clearBackendLog();
    ASSERT_EQ(startCapture(), 0) << vltest::statusText;
    capture_release();
    EXPECT_EQ(backendEvents(session), (std::vector<std::string>{"close", "restored", "start"}));
}

const RefusalCase refusalCases[] = {
    {"BackendIgnoresTheRestoreData", "refuse-restore", nullptr, false},
    {"TokenUnknownToThePortal", "grant", "0b7e3c5a-dead-4bad-8bad-000000000000\n", false},
    {"FileHoldsNoToken", "grant", "two words\n", false},
    {"TokenRejectedByThePortal", "grant", "not-a-uuid\n", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortalRefusedPermission, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Entries planted where the permission is kept.  Whatever stands there, no
// other file changes, a permission not kept is said in one line, and the
// start goes on.
struct PlantedPermissionCase {
    const char* name;
    const char* at;     // where the entry stands, after the state folder
    const char* entry;  // "link" (to a file outside), "pipe", "folder", or "file"
    const char* line;   // the start of the line logged; null: none, the permission is kept
};

void PrintTo(const PlantedPermissionCase& c, std::ostream* os) { *os << c.name; }

const PlantedPermissionCase plantedPermissionCases[] = {
    {"LinkAtTheFile", "/vlmirror/screencast-permission", "link", nullptr},
    {"LinkAtTheTemporaryName", "/vlmirror/screencast-permission.new", "link", nullptr},
    {"PipeAtTheFile", "/vlmirror/screencast-permission", "pipe", nullptr},
    {"FolderInTheWay", "/vlmirror/screencast-permission", "folder",
     "capture: the screen-sharing permission is not kept: "},
    {"FileWhereTheFolderShouldBe", "/vlmirror", "file",
     "capture: the screen-sharing permission is not kept: "},
};

class PlantedPermission : public PortalSource,
                          public testing::WithParamInterface<PlantedPermissionCase> {};

TEST_P(PlantedPermission, NoOtherFileChangesAndTheStartGoesOn)
{
    const PlantedPermissionCase& c = GetParam();
    startSession();
    const std::string state = session.folder() + "/home/.local/state";
    const std::string victim = session.folder() + "/victim";
    std::ofstream(victim) << "precious\n";
    chmod(victim.c_str(), 0644);
    ASSERT_EQ(vltest::runToEnd({"mkdir", "-p", "-m", "700", state + "/vlmirror"}), 0);
    const std::string at = state + c.at;
    if (std::string(c.entry) == "link") {
        ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    } else if (std::string(c.entry) == "pipe") {
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    } else if (std::string(c.entry) == "folder") {
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        std::ofstream(at + "/kept") << "kept\n";
    } else {
        ASSERT_EQ(vltest::runToEnd({"rm", "-rf", at}), 0);
        std::ofstream(at) << "kept\n";
    }

    VlLogCapture log;
    ASSERT_EQ(startCapture(), 0) << vltest::statusText << log.text();
    capture_release();
    EXPECT_EQ(readAll(victim), "precious\n");
    struct stat info = {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    if (c.line == nullptr) {
        EXPECT_EQ(log.text().find("not kept"), std::string::npos) << log.text();
        ASSERT_EQ(lstat(permissionPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(readAll(permissionPath()).empty());
        // The link at the old temporary name is left as it was.
        if (std::string(c.at).find(".new") != std::string::npos) {
            ASSERT_EQ(lstat(at.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        }
    } else {
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_EQ(readAll(std::string(c.entry) == "folder" ? at + "/kept" : at), "kept\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedPermission, testing::ValuesIn(plantedPermissionCases),
                         [](const testing::TestParamInfo<PlantedPermissionCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// ---- Failures: status text, cause line, nothing left, next start --------

struct FailureCase {
    const char* name;
    bool pipewire;
    bool portalBackend;
    bool portalFrontend;
    const char* mode;
    const char* status;
    const char* cause;  // the start of the cause line
    bool retry;         // the same session can serve a next start
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PortalFailure : public PortalSource, public testing::WithParamInterface<FailureCase> {};

TEST_P(PortalFailure, EndsTheStartWithItsTextAndCauseAndLeavesNothing)
{
    const FailureCase& c = GetParam();
    WaylandSessionOptions options;
    options.pipewire = c.pipewire;
    options.portalBackend = c.portalBackend;
    options.portalFrontend = c.portalFrontend;
    startSession(options);
    session.setBackendMode(c.mode);
    const int fds = countEntries("/proc/self/fd");
    const int threads = countEntries("/proc/self/task");

    VlLogCapture log;
    EXPECT_EQ(startCapture(), E_FAIL);
    capture_release();
    EXPECT_EQ(vltest::statusText, std::string(c.status) + "|");
    EXPECT_EQ(log.text().rfind(std::string("capture: ") + c.cause, 0), 0u) << log.text();
    EXPECT_EQ(std::count(log.text().begin(), log.text().end(), '\n'), 1) << log.text();
    EXPECT_EQ(captureState.screen, nullptr);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);

    if (c.retry) {
        session.setBackendMode("grant");
        vltest::statusText.clear();
        EXPECT_EQ(startCapture(), 0) << vltest::statusText;
    }
}

const FailureCase failureCases[] = {
    {"PickerCancelled", true, true, true, "cancel", "Unable to Create Direct3D ",
     "ScreenCast portal: the user cancelled the screen-sharing request", true},
    {"StartRefused", true, true, true, "fail", "Unable to Create Direct3D ",
     "ScreenCast portal: the ScreenCast portal refused Start (response 2)", true},
    {"NoPortalRunning", true, true, false, "grant", "Unable to Create Direct3D ",
     "ScreenCast portal: no desktop portal is running on the session bus", false},
    {"PortalWithoutScreenCast", true, false, true, "grant", "Unable to Create Direct3D ",
     "ScreenCast portal: the desktop portal has no ScreenCast interface", false},
    {"NoPipeWire", false, true, true, "fake-node", "Unable to Create Direct3D ",
     "ScreenCast portal: the ScreenCast portal could not open the PipeWire remote", false},
    {"StreamNodeMissing", true, true, true, "fake-node", "Unable to Get Adapter Display Mode",
     "the PipeWire stream failed: no node available", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortalFailure, testing::ValuesIn(failureCases),
                         [](const testing::TestParamInfo<FailureCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A picker left open past the time allowed for the user's answer ends the
// Start like a failure, and is taken back.
TEST_F(PortalSource, UnansweredPickerEndsTheStartAndIsTakenBack)
{
    startSession();
    session.setBackendMode("hold-picker");
    const int32_t userWait = PortalSession::userWaitMs;
    PortalSession::userWaitMs = 1000;
    VlLogCapture log;
    EXPECT_EQ(startCapture(), E_FAIL);
    PortalSession::userWaitMs = userWait;
    EXPECT_EQ(vltest::statusText, "Unable to Create Direct3D |");
    EXPECT_EQ(log.text(),
              "capture: ScreenCast portal: no answer to ScreenCast.SelectSources within 1 s\n");
    EXPECT_TRUE(vltest::waitFor(
        [&] {
            const std::vector<std::string> events = session.backendLog();
            return std::find(events.begin(), events.end(), "picker closed") != events.end();
        },
        5000));
}

// ---- The screen lost while serving ------------------------------------

std::vector<std::string> lostStatuses;

struct LossCase {
    const char* name;
    const char* part;  // the part told or made to end sharing
    int signalNumber;
    const char* status;
    const char* cause;
    bool retry;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class PortalLoss : public PortalSource, public testing::WithParamInterface<LossCase> {};

TEST_P(PortalLoss, EndsTheRunOnceWithItsTextAndCause)
{
    const LossCase& c = GetParam();
    startSession();
    const int fds = countEntries("/proc/self/fd");
    const int threads = countEntries("/proc/self/task");
    ASSERT_EQ(startCapture(), 0) << vltest::statusText;
    lostStatuses.clear();
    capture_setLostHandler([](void*, const char* status) { lostStatuses.push_back(status); },
                           nullptr);

    VlLogCapture log;
    const pid_t pid = session.pidOf(c.part);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.signalNumber), 0);
    // The source's descriptor wakes the loop; the reports then say it.
    const int64_t deadline = nowMs() + 20000;
    while (capture_lostStatus() == nullptr && nowMs() < deadline) {
        pollfd ready = {capture_changeDescriptor(), POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) {
            CaptureChanges changes;
            capture_takeChanges(&changes);
        }
    }
    ASSERT_NE(capture_lostStatus(), nullptr) << log.text();
    EXPECT_STREQ(capture_lostStatus(), c.status);
    EXPECT_EQ(log.text().rfind(std::string("capture: ") + c.cause, 0), 0u) << log.text();
    EXPECT_EQ(std::count(log.text().begin(), log.text().end(), '\n'), 1) << log.text();
    EXPECT_EQ(lostStatuses, std::vector<std::string>{c.status});
    capture_release();
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);

    if (c.retry) {
        EXPECT_EQ(startCapture(), 0) << vltest::statusText;
        EXPECT_EQ(capture_lostStatus(), nullptr);
    }
}

const LossCase lossCases[] = {
    {"SharingStoppedFromTheDesktop", "portal-backend", SIGUSR1, "Unable to Create Device",
     "ScreenCast portal: the desktop ended the stream (sharing was stopped, or the monitor changed)",
     true},
    {"PipeWireGone", "pipewire", SIGKILL, "Unable to Create Device",
     "ScreenCast portal: the connection to PipeWire failed", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortalLoss, testing::ValuesIn(lossCases),
                         [](const testing::TestParamInfo<LossCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
