// The pacing step over simulated ticks, 50 ms apart on a simulated clock.
// The frame check and the encoder are replaced by fakes that keep their
// contracts (a check grabs, records its time, honours fullRefresh, covers the band scanBand or the
// whole frame and advances scanBand, marks changed bands and counts; an
// update answers the waiting request with the marked bands and clears them),
// so what each tick did can be read from a log of calls.  The tests pin
// behaviour, not the tick of each step: no update without a request, a
// request answered on the next tick, every change found and sent, a quiet
// screen checked less often.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"

namespace {

std::set<int> pendingChanges;    // bands whose source pixels changed since they were last seen
std::vector<std::string> calls;  // calls made during the current tick
int releaseCalls = 0;
bool dropOnNextUpdate = false;
uint32_t fakeNow = 1000;  // the loop's clock, moved on by each simulated tick

// "B" and the band's number: the transcript's entry for a band check.
std::string bandStep(int band)
{
    std::string step = "B";
    step += std::to_string(band);
    return step;
}

}  // namespace

// The loop's clock, simulated: each tick of run() moves it on by a tick.
uint32_t vl_nowMs() { return fakeNow; }

int32_t vnc_checkFrame(VncEngine& e, VncSession& s, int32_t force)
{
    s.lastCheckMs = vl_nowMs();
    if (s.fullRefresh == 1) {
        s.fullRefresh = 0;
        force = 1;
    }
    if (force) {
        s.scanBand = -1;
    }
    const bool whole = s.scanBand == -1;
    int32_t first;
    int32_t end;
    vnc_scanRows(&s.scanBand, e.screen.vHeight, &first, &end);
    calls.push_back(whole ? (force ? "F" : "W") : bandStep(first / VNC_BAND_ROWS));
    bool changed = false;
    for (int band = first / VNC_BAND_ROWS; band * VNC_BAND_ROWS < end; ++band) {
        if (force || pendingChanges.count(band) != 0) {
            pendingChanges.erase(band);
            s.dirtyBands[static_cast<size_t>(band)] = 1;
            changed = true;
        }
    }
    if (force) {
        s.changeCount = 255;
    } else if (changed) {
        ++s.changeCount;
    }
    return force;
}

// Like the encoder: an update answers the waiting request with the marked
// bands; with nothing marked the request keeps waiting, and without a
// request nothing is sent.
void vnc_sendUpdate(VncEngine& /*e*/, VncSession& s, int32_t /*force*/)
{
    s.changeCount = 0;
    if (!s.requestPending) {
        calls.push_back("U-");  // asked to send without a request: nothing goes
        return;
    }
    std::string sent;
    for (size_t band = 0; band < s.dirtyBands.size(); ++band) {
        if (s.dirtyBands[band] != 0) {
            if (!sent.empty())
                sent += ',';
            sent += std::to_string(band);
            s.dirtyBands[band] = 0;
        }
    }
    if (sent.empty()) {
        return;
    }
    s.requestPending = 0;
    std::string update = "U:";
    update += sent;
    calls.push_back(update);
    if (dropOnNextUpdate) {
        // As vnc_dropViewer does when an update cannot be completed.
        std::free(s.connection);
        s.connection = nullptr;
    }
}

void vnc_releaseBuffers(VncEngine&) { ++releaseCalls; }

// No area waits for a lossless refresh here (no encoding sends JPEG).
int32_t vnc_refreshWait(const VncSession&) { return -1; }

namespace {

class PacingTest : public testing::Test {
protected:
    VncEngine e{};   // the test's own engine
    VncSession s{};  // and the session it paces

    void SetUp() override
    {
        pendingChanges.clear();
        calls.clear();
        releaseCalls = 0;
        dropOnNextUpdate = false;
        s.connection = static_cast<VncConnection*>(std::calloc(1, sizeof(VncConnection)));
        s.connection->state = 5;
        e.screen.vHeight = 600;
        e.screen.vWidth = 800;
        s.dirtyBands.assign(12, 0);
        // Buffers are only checked for presence by the pacing step.
        s.vFrame = buffer;
        s.sendBuf = buffer;
        e.screen.prevFrame = buffer;
        e.idleLimit = 0;
        fakeNow = 1000;
        s.scanBand = 0;
        for (int i = 0; i < VL_MAX_PORTS; ++i) {
            table.cliSock[i] = -1;
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        table.cliSock[0] = fds[0];
    }

    void TearDown() override
    {
        std::free(s.connection);
        s.connection = nullptr;
        if (table.cliSock[0] != -1) {
            close(table.cliSock[0]);
        }
        close(fds[1]);
    }

    // The state the handshake leaves: version sent (fullRefresh), then the
    // first FramebufferUpdateRequest.
    void startRunning(int32_t pollTicks)
    {
        e.pollMs = pollTicks * VNC_TICK_MS;
        s.fullRefresh = 1;
        s.changeCount = 0;
        viewerRequest();
    }

    // What the handler does with a FramebufferUpdateRequest.
    void viewerRequest()
    {
        s.waitMs = 0;
        s.quietSinceMs = fakeNow;
        s.requestPending = 1;
    }

    // Runs ticks from..to (tick n comes n ticks after the start) and returns the calls of each tick that made any.
    std::map<int, std::string> run(int from, int to)
    {
        std::map<int, std::string> log;
        for (int tick = from; tick <= to; ++tick) {
            calls.clear();
            fakeNow = 1000 + static_cast<uint32_t>(tick) * VNC_TICK_MS;  // tick n at n ticks' time
            EXPECT_EQ(vnc_tick(e, s, &table), 1);
            std::string joined;
            for (const std::string& call : calls) {
                joined += (joined.empty() ? "" : " ") + call;
            }
            if (!joined.empty()) {
                log[tick] = joined;
            }
        }
        return log;
    }

    uint8_t buffer[16] = {};
    ServerPortTable table{};
    int fds[2] = {-1, -1};
};

// What a log shows: the updates sent, and how many checks were made.
std::vector<std::string> updatesIn(const std::map<int, std::string>& log)
{
    std::vector<std::string> updates;
    for (const auto& [tick, line] : log) {
        size_t at = 0;
        while ((at = line.find('U', at)) != std::string::npos) {
            const size_t end = line.find(' ', at);
            updates.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? line.size() : end;
        }
    }
    return updates;
}

int checksIn(const std::map<int, std::string>& log)
{
    int checks = 0;
    for (const auto& [tick, line] : log) {
        for (size_t i = 0; i < line.size(); ++i) {
            const bool start = i == 0 || line[i - 1] == ' ';
            checks += start && (line[i] == 'B' || line[i] == 'W' || line[i] == 'F');
        }
    }
    return checks;
}

// Both rhythms: the band scan (poll interval 1 tick) and the whole-frame
// check (3 ticks).
class PacingRhythmTest : public PacingTest, public testing::WithParamInterface<int32_t> {};

TEST_P(PacingRhythmTest, NothingIsSentOrCheckedWithoutARequest)
{
    startRunning(GetParam());
    EXPECT_EQ(updatesIn(run(1, 1)), (std::vector<std::string>{"U:0,1,2,3,4,5,6,7,8,9,10,11"}));
    // The first update answered the request; changes come, none is asked for.
    pendingChanges = {2, 7};
    const std::map<int, std::string> log = run(2, 300);
    EXPECT_TRUE(log.empty()) << log.begin()->first << ": " << log.begin()->second;
    // The next request is answered on the next tick with both changes.
    viewerRequest();
    EXPECT_EQ(updatesIn(run(301, 301)), (std::vector<std::string>{"U:2,7"}));
    EXPECT_EQ(s.requestPending, 0);
}

TEST_P(PacingRhythmTest, AWaitingRequestGetsEachChangeOnceTheCheckFindsIt)
{
    startRunning(GetParam());
    run(1, 1);
    viewerRequest();
    // A quiet screen: the request waits, nothing is sent.
    EXPECT_TRUE(updatesIn(run(2, 40)).empty());
    EXPECT_EQ(s.requestPending, 1);
    // Changes in bands the scan has not reached are found within one pass
    // over the frame and go out in one update.
    pendingChanges = {9, 11};
    EXPECT_EQ(updatesIn(run(41, 41 + 2 * 12 + 1)), (std::vector<std::string>{"U:9,11"}));
    EXPECT_TRUE(pendingChanges.empty());
    // That answered the request: a later change waits for the next one.
    pendingChanges = {3};
    EXPECT_TRUE(updatesIn(run(67, 200)).empty());
    viewerRequest();
    EXPECT_EQ(updatesIn(run(201, 201)), (std::vector<std::string>{"U:3"}));
    // Never an attempt to send without a request.
    for (const std::string& u : updatesIn(run(202, 260))) {
        EXPECT_NE(u, "U-");
    }
}

TEST_P(PacingRhythmTest, AQuietScreenIsCheckedLessOftenUntilItChanges)
{
    startRunning(GetParam());
    run(1, 1);
    viewerRequest();
    const int early = checksIn(run(2, 101));
    const int late = checksIn(run(302, 401));
    EXPECT_GT(late, 0) << "a quiet screen is still checked";
    EXPECT_LT(late * 2, early) << "checks of a quiet screen slow down";
    // A change is still found, and the rhythm comes back.
    pendingChanges = {5};
    EXPECT_EQ(updatesIn(run(402, 430)), (std::vector<std::string>{"U:5"}));
    viewerRequest();
    EXPECT_GE(checksIn(run(431, 530)), early * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Rhythms, PacingRhythmTest, testing::Values(1, 3),
                         [](const testing::TestParamInfo<int32_t>& param) {
                             return param.param == 1 ? std::string("band_scan")
                                                     : std::string("whole_frame");
                         });

// The checks are deadlines on the loop's clock: ticks that come closer
// together (a front end's timer, a busy loop) check no more often, and a tick
// that comes late checks at once.
TEST_P(PacingRhythmTest, ChecksFollowTheClockNotTheTickCount)
{
    startRunning(GetParam());
    run(1, 1);
    viewerRequest();
    run(2, 2);  // the request's check
    int checks = 0;
    for (int i = 0; i < 50; ++i) {  // fifty ticks within the same millisecond
        calls.clear();
        EXPECT_EQ(vnc_tick(e, s, &table), 1);
        checks += static_cast<int>(calls.size());
    }
    EXPECT_EQ(checks, 0);
    // One tick a whole second later: the check that was due comes with it.
    calls.clear();
    fakeNow += 1000;
    EXPECT_EQ(vnc_tick(e, s, &table), 1);
    EXPECT_FALSE(calls.empty());
    // Ticks 5 ms apart for a second check as often as ticks 50 ms apart
    // would: once per poll period and tick, not once per tick.
    const int periods = 1000 / (e.pollMs + VNC_TICK_MS);
    checks = 0;
    for (int i = 0; i < 200; ++i) {
        calls.clear();
        fakeNow += 5;
        EXPECT_EQ(vnc_tick(e, s, &table), 1);
        checks += calls.empty() ? 0 : 1;  // the ticks that checked
    }
    EXPECT_GE(checks, 1);
    EXPECT_LE(checks, periods + 1);
}

// The idle limit is timed on the loop's clock by the port handler; the
// pacing step's ticks, however many, never end the viewer.
TEST_F(PacingTest, TicksNeverEndTheViewerWhateverTheIdleLimit)
{
    startRunning(3);
    e.idleLimit = 10;
    run(1, 500);
    EXPECT_NE(s.connection, nullptr);
    EXPECT_NE(table.cliSock[0], -1);
    EXPECT_EQ(releaseCalls, 0);
}

TEST_F(PacingTest, ViewerEndedByTheEncoderIsNotTouchedAfterwards)
{
    for (int32_t pollTicks : {1, 3}) {
        SCOPED_TRACE(pollTicks);
        if (s.connection == nullptr) {
            s.connection = static_cast<VncConnection*>(std::calloc(1, sizeof(VncConnection)));
        }
        startRunning(pollTicks);
        dropOnNextUpdate = true;
        s.waitMs = 350;     // sentinel: must survive the abandoned step
        s.lastCheckMs = 0;  // long before the first tick: the step is due
        s.fullRefresh = 1;
        run(1, 1);
        EXPECT_EQ(s.connection, nullptr);
        EXPECT_EQ(s.waitMs, 350);
        run(2, 3);  // ticks without a connection do nothing
    }
}

}  // namespace
