// The Wayland test session itself: it comes up and goes down leaving no
// process and no folder behind; the portal front end with the test back end
// grants a screen cast of the virtual monitor, restores it from its token
// without the picker, and passes the back end's answers on; the variants
// without portal or back end look as they should on the bus; the pattern
// client shows its frames; a part that does not come up is named.
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/wayland/pattern.h"
#include "tests/wayland/portal_calls.h"
#include "tests/wayland/wayland_session.h"

namespace {

using vltest::PortalCalls;
using vltest::PortalReply;
using vltest::WaylandSession;
using vltest::WaylandSessionOptions;

// Values of the ScreenCast portal's cursor_mode and persist_mode options.
constexpr uint32_t CURSOR_EMBEDDED = 2;
constexpr uint32_t PERSIST_NONE = 0;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

// Signal 0 delivers nothing and only checks that the process exists. ESRCH alone means gone; EPERM
// would mean it exists under another user. A child that has ended but was not waited for still
// exists, so this also shows that stop() collected it.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(WaylandSession, ComesUpAndGoesDownTwice)
{
    // The second round shows that the first left nothing behind that keeps a new session from
    // starting.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WaylandSession session;
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(session.start()) << session.error();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        printf("the session came up in %lld ms\n", static_cast<long long>(took.count()));

        // The folder name and the process ids are copied while the session runs, because stop()
        // clears both and the checks after it need them.
        const std::string folder = session.folder();
        struct stat info = {};
        ASSERT_EQ(stat((folder + "/runtime").c_str(), &info), 0);
        // The mask drops the file type bits, which st_mode holds next to the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(access((folder + "/runtime/wayland-0").c_str(), F_OK), 0);
        EXPECT_EQ(access((folder + "/runtime/pipewire-0").c_str(), F_OK), 0);
        const std::vector<pid_t> pids = session.pids();
        // Bus, PipeWire, WirePlumber, compositor, back end, permission
        // store, front end.
        EXPECT_EQ(pids.size(), 7u);

        session.stop();
        for (pid_t pid : pids) {
            EXPECT_TRUE(processGone(pid)) << "process " << pid << " is still there";
        }
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " is still there";
    }
}

// One session for the portal tests: coming up takes seconds.
class PortalScreenCast : public testing::Test {
protected:
    // Runs once per test suite. The suites derived from this fixture run it again, so each has its
    // own session in the same static pointer; that works because suites run one after another. A
    // failed start is only noted here, and SetUp() reports it for each test.
    static void SetUpTestSuite()
    {
        pSession = new WaylandSession;
        if (!pSession->start()) {
            startError = pSession->error();
        }
    }
    static void TearDownTestSuite()
    {
        // The destructor calls stop(), which ends the children and removes the folder.
        delete pSession;
        pSession = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the bodies can rely on a
        // live session. The mode and the log are reset because the session is shared and an
        // earlier test may have left "refuse-restore" or old events there.
        ASSERT_TRUE(startError.empty()) << startError;
        pSession->setBackendMode("grant");
        pSession->clearBackendLog();
        ASSERT_TRUE(portal.connect(pSession->busAddress()));
    }

    // CreateSession, SelectSources and Start, stopping at the first answer
    // that is not 0.
    PortalReply cast(uint32_t persistMode, const std::string& restoreToken,
                     std::string* pSessionHandle)
    {
        // The reply returned is that of the last step reached. *pSessionHandle is filled as soon
        // as CreateSession succeeds, so a caller has the handle even when a later step is refused.
        PortalReply reply = portal.createSession();
        if (reply.response != 0) {
            return reply;
        }
        *pSessionHandle = reply.sessionHandle;
        reply = portal.selectSources(*pSessionHandle, CURSOR_EMBEDDED, persistMode, restoreToken);
        if (reply.response != 0) {
            return reply;
        }
        return portal.start(*pSessionHandle);
    }

    // Closes the session and waits until the back end has closed its side,
    // so that its "close" does not land in the next test's log.
    void endCast(const std::string& handle)
    {
        const auto closes = [] {
            const std::vector<std::string> log = pSession->backendLog();
            return std::count(log.begin(), log.end(), "close");
        };
        // Counted before the close request. Counted after it, the new "close" could already be
        // included, and the wait for one more would run out. With "picker" and "start" in the log,
        // before is 0 and the wait ends at the first "close".
        const auto before = closes();
        EXPECT_TRUE(portal.closeSession(handle));
        EXPECT_TRUE(vltest::waitFor([&] { return closes() > before; }, 10000));
    }

    static WaylandSession* pSession;
    static std::string startError;
    PortalCalls portal;
};

WaylandSession* PortalScreenCast::pSession = nullptr;
std::string PortalScreenCast::startError;

TEST_F(PortalScreenCast, GrantedCastGivesTheMonitorStreamAndARestoreToken)
{
    std::string handle;
    const PortalReply reply = cast(PERSIST_UNTIL_REVOKED, "", &handle);
    ASSERT_EQ(reply.response, 0) << reply.error;
    EXPECT_TRUE(reply.error.empty()) << reply.error;
    ASSERT_EQ(reply.streams.size(), 1u);
    EXPECT_NE(reply.streams[0].nodeId, 0u);
    // The size of the virtual monitor, from the defaults of WaylandSessionOptions.
    EXPECT_EQ(reply.streams[0].width, 1280);
    EXPECT_EQ(reply.streams[0].height, 720);
    EXPECT_FALSE(reply.restoreToken.empty());

    // The descriptor belongs to the test once it is returned, so it is closed here.
    const int fd = portal.openPipeWireRemote(handle);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    endCast(handle);
    // The whole log can be compared because SetUp() emptied it and endCast() has waited for the
    // last event. "picker" shows that this cast did not come from a restore.
    EXPECT_EQ(pSession->backendLog(), (std::vector<std::string>{"picker", "start", "close"}));
}

// The source under test runs in the test process and finds the bus the way
// every program does.
TEST_F(PortalScreenCast, ThisProcessReachesThePrivateBus)
{
    // Set first so that the check for its removal means something on a machine without DISPLAY
    // too. The variables set here stay in the test process; the session's own programs do not
    // depend on that, as they get theirs from envArgs().
    setenv("DISPLAY", ":0", 1);
    pSession->applyToThisProcess();
    EXPECT_EQ(getenv("DISPLAY"), nullptr);
    EXPECT_STREQ(getenv("WAYLAND_DISPLAY"), "wayland-0");
    EXPECT_STREQ(getenv("XDG_SESSION_TYPE"), "wayland");
    EXPECT_STREQ(getenv("XDG_CURRENT_DESKTOP"), "vltest");
    ASSERT_NE(getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::string(getenv("XDG_RUNTIME_DIR")), pSession->folder() + "/runtime");

    sd_bus* pBus = nullptr;
    // No address is given: sd_bus_open_user() takes it from DBUS_SESSION_BUS_ADDRESS, which is the
    // setting under test. NameHasOwner only asks and starts no service, so a yes means the front
    // end is running on this bus.
    ASSERT_GE(sd_bus_open_user(&pBus), 0);
    sd_bus_message* pReply = nullptr;
    int owned = 0;
    ASSERT_GE(sd_bus_call_method(pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", nullptr, &pReply, "s",
                                 "org.freedesktop.portal.Desktop"),
              0);
    sd_bus_message_read(pReply, "b", &owned);
    EXPECT_TRUE(owned);
    sd_bus_message_unref(pReply);
    sd_bus_flush_close_unref(pBus);
}

// The counterpart to the granted cast above: the same calls with persist mode 0 still give a
// stream, but the token stays empty.
TEST_F(PortalScreenCast, WithoutPersistenceThereIsNoRestoreToken)
{
    std::string handle;
    const PortalReply reply = cast(PERSIST_NONE, "", &handle);
    ASSERT_EQ(reply.response, 0) << reply.error;
    EXPECT_EQ(reply.streams.size(), 1u);
    EXPECT_TRUE(reply.restoreToken.empty()) << reply.restoreToken;
    endCast(handle);
}

// The mode applies to the second cast only; the first runs with the "grant" from SetUp(), as it
// has to yield a token. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct RestoreCase {
    const char* name;
    const char* mode;
    const char* event;  // what the back end logs for the second SelectSources
};

// WithParamInterface adds just the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one from PortalScreenCast.
class PortalRestore : public PortalScreenCast, public testing::WithParamInterface<RestoreCase> {};

TEST_P(PortalRestore, SecondCastWithTheToken)
{
    std::string handle;
    PortalReply first = cast(PERSIST_UNTIL_REVOKED, "", &handle);
    ASSERT_EQ(first.response, 0) << first.error;
    ASSERT_FALSE(first.restoreToken.empty());
    // Must come before the log is cleared: a late "close" of the first cast would otherwise land
    // at log[0], where the event of the second is expected.
    endCast(handle);

    pSession->clearBackendLog();
    pSession->setBackendMode(GetParam().mode);
    const PortalReply second = cast(PERSIST_UNTIL_REVOKED, first.restoreToken, &handle);
    ASSERT_EQ(second.response, 0) << second.error;
    EXPECT_EQ(second.streams.size(), 1u);
    const std::vector<std::string> log = pSession->backendLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], GetParam().event);
    // In the "Restored" case log[0] is "restored" and no "picker" may follow. In the "Refused"
    // case the token is turned down, the cast still succeeds, and the picker is shown exactly
    // once.
    EXPECT_EQ(std::count(log.begin(), log.end(), "picker"),
              std::string(GetParam().event) == "picker" ? 1 : 0);
    endCast(handle);
}

INSTANTIATE_TEST_SUITE_P(Modes, PortalRestore,
                         testing::Values(RestoreCase{"Restored", "grant", "restored"},
                                         RestoreCase{"Refused", "refuse-restore", "picker"}),
                         [](const testing::TestParamInfo<RestoreCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The numbers are portal responses: 0 for success, 1 for cancelled by the user, 2 for ended in
// another way.
struct RefusalCase {
    const char* name;
    const char* mode;
    int selectResponse;
    int startResponse;  // -1: Start is not reached
};

class PortalRefusal : public PortalScreenCast, public testing::WithParamInterface<RefusalCase> {};

TEST_P(PortalRefusal, ResponsesCarryTheBackendsAnswerAndEndTheSession)
{
    pSession->setBackendMode(GetParam().mode);
    // Creating the session succeeds in both modes; the refusal comes in a later step.
    const PortalReply created = portal.createSession();
    ASSERT_EQ(created.response, 0) << created.error;
    const PortalReply selected =
        portal.selectSources(created.sessionHandle, CURSOR_EMBEDDED, PERSIST_UNTIL_REVOKED);
    EXPECT_EQ(selected.response, GetParam().selectResponse) << selected.error;
    if (GetParam().startResponse >= 0) {
        const PortalReply started = portal.start(created.sessionHandle);
        EXPECT_EQ(started.response, GetParam().startResponse) << started.error;
        EXPECT_TRUE(started.streams.empty());
    }
    // A refused step ends the session: the front end closes it with the
    // back end.
    EXPECT_TRUE(vltest::waitFor(
        [] {
            const std::vector<std::string> log = pSession->backendLog();
            return std::find(log.begin(), log.end(), "close") != log.end();
        },
        10000));
    // Closing fails because the session is already gone. This is checked after the wait, since
    // before it the session might still exist and the call could succeed.
    EXPECT_FALSE(portal.closeSession(created.sessionHandle));
}

// "cancel" is answered at SelectSources with 1 and the test skips Start. "fail" lets SelectSources
// through with 0 and shows up as 2 from Start.
INSTANTIATE_TEST_SUITE_P(Modes, PortalRefusal,
                         testing::Values(RefusalCase{"Cancelled", "cancel", 1, -1},
                                         RefusalCase{"Failed", "fail", 0, 2}),
                         [](const testing::TestParamInfo<RefusalCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(PortalScreenCast, PatternClientShowsItsVariants)
{
    vltest::ChildProcess client;
    const std::string logPath = pSession->folder() + "/log/pattern-client.log";
    ASSERT_TRUE(pSession->startClient(client, {WaylandSession::patternClientProgram()}, logPath));
    // The newline in the search text makes sure the line is complete and the variant is exactly 0,
    // not the start of a longer number.
    EXPECT_TRUE(vltest::waitFor(
        [&] { return client.output().find("ready 1280 720 0\n") != std::string::npos; }, 20000))
        << client.output();
    // Sent only after the first "ready" line, because SIGUSR1 ends a process that has not
    // installed a handler. The next line must then report variant 1.
    kill(client.pid(), SIGUSR1);
    EXPECT_TRUE(vltest::waitFor(
        [&] { return client.output().find("ready 1280 720 1\n") != std::string::npos; }, 20000))
        << client.output();
    // The client is not one of the session's parts, so the session's stop() would not end it.
    client.stop(SIGTERM);
}

TEST(Pattern, NeighboursAndChannelsDiffer)
{
    for (int variant = 0; variant < 3; ++variant) {
        // Samples every seventh row and every fifth column. The last ones are 714 and 1275, so the
        // neighbours at 715 and 1276 still lie inside the 1280x720 picture.
        for (int y = 0; y < 720; y += 7) {
            for (int x = 0; x < 1280; x += 5) {
                const uint32_t here = vltest_patternPixel(x, y, variant);
                const uint32_t right = vltest_patternPixel(x + 1, y, variant);
                const uint32_t below = vltest_patternPixel(x, y + 1, variant);
                // Each channel must differ from its neighbour by itself, so a shift by one pixel
                // shows even in a single channel. Between variants it is enough that the pixel as
                // a whole differs.
                for (int shift : {0, 8, 16}) {
                    ASSERT_NE((here >> shift) & 0xff, (right >> shift) & 0xff) << x << "," << y;
                    ASSERT_NE((here >> shift) & 0xff, (below >> shift) & 0xff) << x << "," << y;
                }
                ASSERT_NE(here, vltest_patternPixel(x, y, variant + 1));
            }
        }
    }
    // Channels follow different functions: swapping two shows.
    int sameRedGreen = 0;
    // If red and green followed the same function, all 256 columns would match. A few chance
    // matches are allowed, up to 7.
    for (int x = 0; x < 256; ++x) {
        const uint32_t pixel = vltest_patternPixel(x, 10, 0);
        sameRedGreen += ((pixel >> 16) & 0xff) == ((pixel >> 8) & 0xff) ? 1 : 0;
    }
    EXPECT_LT(sameRedGreen, 8);
}

struct VariantCase {
    const char* name;
    WaylandSessionOptions options;
    bool desktopPortal;  // org.freedesktop.portal.Desktop answers
    bool screenCast;     // its ScreenCast interface works
};

// Does not build on PortalScreenCast, because each case needs a session started with its own
// options.
class SessionVariants : public testing::TestWithParam<VariantCase> {};

TEST_P(SessionVariants, PortalAsAsked)
{
    WaylandSession session;
    ASSERT_TRUE(session.start(GetParam().options)) << session.error();
    // Declared after the session and so destroyed first: the connection goes away before the bus
    // does. Connecting works in both cases, as it needs only the bus.
    PortalCalls portal;
    ASSERT_TRUE(portal.connect(session.busAddress()));
    const PortalReply reply = portal.createSession();
    EXPECT_EQ(reply.response == 0, GetParam().screenCast) << reply.error;
    if (!GetParam().screenCast) {
        // Tells the two failures apart. With the front end running, the call reaches it and the
        // interface is missing; without it, the bus's error names the service that nobody
        // provides.
        const char* expected = GetParam().desktopPortal ? "No such interface"
                                                        : "org.freedesktop.portal.Desktop";
        EXPECT_NE(reply.error.find(expected), std::string::npos) << reply.error;
    }
}

WaylandSessionOptions withoutPortal()
{
    WaylandSessionOptions options;
    options.portalBackend = false;
    options.portalFrontend = false;
    return options;
}

// No .portal file is written then, so the front end comes up and owns its name but offers no
// ScreenCast interface.
WaylandSessionOptions withoutBackend()
{
    WaylandSessionOptions options;
    options.portalBackend = false;
    return options;
}

INSTANTIATE_TEST_SUITE_P(Options, SessionVariants,
                         testing::Values(VariantCase{"NoPortal", withoutPortal(), false, false},
                                         VariantCase{"NoBackend", withoutBackend(), true, false}),
                         [](const testing::TestParamInfo<VariantCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A compositor that fails at once stands in for mutter, found first in PATH.
TEST(WaylandSession, NamesThePartThatDidNotComeUp)
{
    char folderTemplate[] = "/tmp/vltest-fake-mutter-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string fake = folder + "/mutter";
    FILE* script = fopen(fake.c_str(), "w");
    ASSERT_NE(script, nullptr);
    // The message goes to stderr and has to turn up in error(), which shows that the part's log
    // catches that stream. fclose() writes the buffered text out before the script is run.
    fputs("#!/bin/sh\necho 'cannot open a display here' >&2\nexit 1\n", script);
    fclose(script);
    chmod(fake.c_str(), 0755);
    // Copied into a string, since the setenv() below may invalidate the pointer from getenv(). The
    // old folders stay in PATH behind the new one, so the other programs are still found.
    const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (folder + ":" + oldPath).c_str(), 1);

    WaylandSession session;
    const bool started = session.start();
    // PATH and the folder are put right before the first assertion on the result, because a
    // failing ASSERT leaves the test at once.
    setenv("PATH", oldPath.c_str(), 1);
    unlink(fake.c_str());
    rmdir(folder.c_str());

    ASSERT_FALSE(started);
    // The script does start, so startPart() succeeds and waitForName() notices the exit, which
    // gives "ended before taking" and not "did not take".
    EXPECT_NE(session.error().find("mutter ended before taking org.gnome.Mutter.ScreenCast"),
              std::string::npos)
        << session.error();
    EXPECT_NE(session.error().find("cannot open a display here"), std::string::npos)
        << session.error();
    // The bus, PipeWire and WirePlumber were already up when mutter ended. Empty lists show that
    // fail() stopped them as well, while error() kept its text.
    EXPECT_TRUE(session.pids().empty());
    EXPECT_TRUE(session.folder().empty());
}

}  // namespace
