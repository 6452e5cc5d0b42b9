// The main job on a Wayland desktop: vlmirror --receiver 127.0.0.1 with the
// screen source left to "auto", in a session of the test's own (a headless
// compositor showing the pattern client, PipeWire, the desktop portal with
// the test back end), mirroring to the receiver emulator.  The receiver's
// snapshot must show the compositor's picture.
//
// The fixed ports need a private network namespace (see CMakeLists.txt).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/receiver/receiver_process.h"
#include "tests/support/child_process.h"
#include "tests/wayland/pattern.h"
#include "tests/wayland/wayland_session.h"

namespace {

using vltest::ChildProcess;
using vltest::readFile;
using vltest::waitFor;
using vltest::WaylandSession;

class WaylandMainJob : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.start()) << session.error();
        ASSERT_TRUE(session.startClient(pattern, {WaylandSession::patternClientProgram()},
                                        session.folder() + "/pattern.log"));
        ASSERT_TRUE(waitFor(
            [&] { return pattern.output().find("ready 1280 720 0\n") != std::string::npos; },
            20000));
        snapshot = session.folder() + "/snapshot.png";
        ASSERT_TRUE(session.startClient(
            receiver, {VLRECEIVER_PATH, "--snapshot", snapshot, "--snapshot-interval", "0.2"},
            session.folder() + "/receiver.log"));
        ASSERT_TRUE(waitFor(
            [&] { return receiver.output().find("vlreceiver listening") != std::string::npos; },
            5000));
    }

    // No --source: a Wayland session makes "auto" take the portal.
    void startMirror(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {VLMIRROR_PATH, "--receiver", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(session.startClient(mirror, args, session.folder() + "/mirror.log"));
    }

    void TearDown() override
    {
        if (HasFailure()) {
            fprintf(stderr, "--- vlmirror\n%s\n--- its log file\n%s\n--- vlreceiver\n%s\n",
                    mirror.output().c_str(), mirrorLog().c_str(), receiver.output().c_str());
        }
        mirror.stop(SIGTERM);
        receiver.stop(SIGTERM);
        pattern.stop(SIGTERM);
        session.stop();
    }

    std::string mirrorLog() const
    {
        return readFile(session.folder() + "/home/.local/state/vlmirror/vlmirror.log");
    }

    // Waits for a width x height snapshot (by default 600 x 400, the default
    // output: the top-left window of the screen, unscaled) equal to the
    // pattern's variant.
    bool snapshotShows(int variant, int wantWidth = 600, int wantHeight = 400)
    {
        return waitFor(
            [&] {
                int width = 0;
                int height = 0;
                std::vector<uint32_t> pixels;
                if (!readPng(snapshot, &width, &height, &pixels) || width != wantWidth ||
                    height != wantHeight)
                    return false;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        if (pixels[static_cast<size_t>(y) * width + x] !=
                            vltest_patternPixel(x, y, variant))
                            return false;
                return true;
            },
            20000);
    }

    WaylandSession session;
    ChildProcess pattern;
    ChildProcess receiver;
    ChildProcess mirror;
    std::string snapshot;
};

TEST_F(WaylandMainJob, SnapshotShowsTheCompositorsPictureAndFollowsIt)
{
    startMirror();
    ASSERT_TRUE(snapshotShows(0)) << "first picture";
    ASSERT_EQ(kill(pattern.pid(), SIGUSR1), 0);
    EXPECT_TRUE(snapshotShows(1)) << "after the change";
    EXPECT_NE(mirrorLog().find("capture: screen source portal (XDG_SESSION_TYPE is wayland)\n"),
              std::string::npos);
    EXPECT_EQ(session.backendLog().front(), "picker");

    const int status = mirror.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sharing stopped from the desktop ends the run: the server stops, the
// receiver goes home, and the last status says the screen was lost.
TEST_F(WaylandMainJob, SharingStoppedFromTheDesktopEndsTheRun)
{
    startMirror();
    ASSERT_TRUE(snapshotShows(0));
    ASSERT_EQ(kill(session.pidOf("portal-backend"), SIGUSR1), 0);
    ASSERT_TRUE(mirror.waitExit(10000));
    ASSERT_TRUE(WIFEXITED(mirror.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), 1);
    const std::string output = mirror.output();
    EXPECT_NE(output.find("Server Stopped !!\nUnable to Create Device\n"), std::string::npos)
        << output;
    EXPECT_NE(mirrorLog().find("capture: ScreenCast portal: the desktop ended the stream"),
              std::string::npos);
    EXPECT_TRUE(waitFor(
        [&] {
            return receiver.output().find("line=\"GET /vl_ctl?k=65360 HTTP/1.0\"") !=
                   std::string::npos;
        },
        5000));
}

// "PC Resolution" at the first Start, with no permission stored yet: the
// screen is opened (the user asked) before the output size is taken, so
// the receiver gets the whole monitor 1:1.
TEST_F(WaylandMainJob, PcResolutionServesTheMonitorAtTheFirstStart)
{
    startMirror({"--resolution", "pc"});
    ASSERT_TRUE(snapshotShows(0, 1280, 720));
    EXPECT_EQ(session.backendLog().front(), "picker");
    EXPECT_NE(mirrorLog().find("capture: serving ScreenCast portal, PipeWire node "),
              std::string::npos);
    EXPECT_NE(mirror.output().find("at 1280x720"), std::string::npos) << mirror.output();
}

// A signal while the desktop's picker is open ends the program at once: the
// picker is taken back, nothing was served, the exit status is 0.
class WaylandPickerOpen : public WaylandMainJob, public testing::WithParamInterface<int> {};

TEST_P(WaylandPickerOpen, SignalEndsTheStartAndClosesThePicker)
{
    session.setBackendMode("hold-picker");
    startMirror();
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> events = session.backendLog();
            return !events.empty() && events.front() == "picker";
        },
        20000));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(mirror.pid(), GetParam()), 0);
    // The back end would hold its picker for the whole 5 minutes.
    ASSERT_TRUE(mirror.waitExit(10000));
    std::printf("exited %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    ASSERT_TRUE(WIFEXITED(mirror.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), 0);
    EXPECT_NE(mirror.output().find("Communicating to server\nServer Stopped !!\n"),
              std::string::npos)
        << mirror.output();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> events = session.backendLog();
            return std::find(events.begin(), events.end(), "picker closed") != events.end();
        },
        5000));
    // The receiver was never asked to open anything.
    EXPECT_EQ(receiver.output().find("vl_ctl"), std::string::npos) << receiver.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, WaylandPickerOpen, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& paramInfo) {
                             return std::string(paramInfo.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace

namespace {

// vlserver with --source portal names what it serves, and ends with exit
// status 1, the cause and the status text when sharing is stopped.
TEST(VlserverOnWayland, ServesThePortalUntilSharingStops)
{
    WaylandSession session;
    ASSERT_TRUE(session.start()) << session.error();
    ChildProcess server;
    ASSERT_TRUE(session.startClient(
        server, {VLSERVER_PATH, "--source", "portal", "-m", "0", "-s", "720x1280"},
        session.folder() + "/vlserver.log"));
    ASSERT_TRUE(waitFor(
        [&] {
            return server.output().find("capture: serving ScreenCast portal, PipeWire node ") !=
                   std::string::npos;
        },
        20000))
        << server.output();
    EXPECT_EQ(server.output().rfind("capture: screen source portal (asked for)\n", 0), 0u)
        << server.output();

    ASSERT_EQ(kill(session.pidOf("portal-backend"), SIGUSR1), 0);
    ASSERT_TRUE(server.waitExit(10000)) << server.output();
    ASSERT_TRUE(WIFEXITED(server.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(server.exitStatus()), 1);
    EXPECT_NE(server.output().find("capture: ScreenCast portal: the desktop ended the stream "
                                   "(sharing was stopped, or the monitor changed)\n"),
              std::string::npos)
        << server.output();
    const std::string last = "capture: Unable to Create Device\n";
    EXPECT_EQ(server.output().substr(server.output().size() - last.size()), last)
        << server.output();
    session.stop();
}

}  // namespace
