// The pacing step over simulated ticks.  The frame check and the encoder are
// replaced by fakes that keep their contracts (a check grabs,
// resets the tick count, honours fullRefresh, covers the band scanBand or the
// whole frame and advances scanBand, marks changed bands and counts; an
// update clears the marks and changeCount), so every tick's decisions can be
// read from a log of calls.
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

// "B" and the band's number: the transcript's entry for a band check.
std::string bandStep(int band)
{
    std::string step = "B";
    step += std::to_string(band);
    return step;
}

}  // namespace

int32_t vnc_checkFrame(VncEngine& e, int32_t force)
{
    e.connection->ticks = 0;
    if (e.fullRefresh == 1) {
        e.fullRefresh = 0;
        force = 1;
    }
    if (force) {
        e.scanBand = -1;
    }
    const bool whole = e.scanBand == -1;
    int32_t first;
    int32_t end;
    vnc_scanRows(&e.scanBand, e.vHeight, &first, &end);
    calls.push_back(whole ? (force ? "F" : "W") : bandStep(first / VNC_BAND_ROWS));
    bool changed = false;
    for (int band = first / VNC_BAND_ROWS; band * VNC_BAND_ROWS < end; ++band) {
        if (force || pendingChanges.count(band) != 0) {
            pendingChanges.erase(band);
            e.dirtyBands[static_cast<size_t>(band)] = 1;
            changed = true;
        }
    }
    if (force) {
        e.changeCount = 255;
    } else if (changed) {
        ++e.changeCount;
    }
    return force;
}

void vnc_sendUpdate(VncEngine& e, int32_t /*force*/)
{
    e.changeCount = 0;
    std::string sent;
    for (size_t band = 0; band < e.dirtyBands.size(); ++band) {
        if (e.dirtyBands[band] != 0) {
            if (!sent.empty())
                sent += ',';
            sent += std::to_string(band);
            e.dirtyBands[band] = 0;
        }
    }
    calls.push_back(sent.empty() ? "U" : "U:" + sent);
    if (dropOnNextUpdate) {
        // As vnc_dropViewer does when an update cannot be completed.
        std::free(e.connection);
        e.connection = nullptr;
    }
}

void vnc_releaseBuffers(VncEngine&) { ++releaseCalls; }

// No area waits for a lossless refresh here (no encoding sends JPEG).
int32_t vnc_refreshWait(const VncEngine&) { return -1; }

namespace {

class PacingTest : public testing::Test {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override
    {
        pendingChanges.clear();
        calls.clear();
        releaseCalls = 0;
        dropOnNextUpdate = false;
        e.connection = static_cast<VncConnection*>(std::calloc(1, sizeof(VncConnection)));
        e.connection->state = 5;
        e.vHeight = 600;
        e.vWidth = 800;
        e.dirtyBands.assign(12, 0);
        // Buffers are only checked for presence by the pacing step.
        e.vFrame = buffer;
        e.sendBuf = buffer;
        e.prevFrame = buffer;
        e.idleLimit = 0;
        e.idleTicks = 0;
        e.scanBand = 0;
        for (int i = 0; i < VL_MAX_PORTS; ++i) {
            table.cliSock[i] = -1;
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        table.cliSock[0] = fds[0];
    }

    void TearDown() override
    {
        std::free(e.connection);
        e.connection = nullptr;
        if (table.cliSock[0] != -1) {
            close(table.cliSock[0]);
        }
        close(fds[1]);
    }

    // The state the handshake leaves: version sent (fullRefresh), then the
    // first FramebufferUpdateRequest.
    void startRunning(int32_t pollTicks)
    {
        e.pollTicks = pollTicks;
        e.fullRefresh = 1;
        e.changeCount = 0;
        viewerRequest();
    }

    void viewerRequest()
    {
        e.waitTicks = 0;
        e.quietChecks = 0;
    }

    // Runs ticks from..to and returns the calls of each tick that made any.
    std::map<int, std::string> run(int from, int to)
    {
        std::map<int, std::string> log;
        for (int tick = from; tick <= to; ++tick) {
            calls.clear();
            EXPECT_EQ(vnc_tick(e, &table), 1);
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

TEST_F(PacingTest, BandScanChecksEverySecondTickThenSlowsAfterFortyOneQuietSteps)
{
    startRunning(1);
    std::map<int, std::string> log = run(1, 130);

    std::map<int, std::string> expected;
    expected[1] = "F U:0,1,2,3,4,5,6,7,8,9,10,11";  // the first step sends everything
    // Quiet steps 1..41 on ticks 3, 5, ..., 83: one band each, 12 bands a pass.
    for (int step = 1; step <= 41; ++step) {
        expected[1 + 2 * step] = bandStep((step - 1) % 12);
    }
    // The 42nd quiet step slows down: band, whole frame, an update with nothing.
    expected[85] = "B5 W U";
    // From then on every 11th tick, always starting at the top band.
    expected[96] = "B0 W U";
    expected[107] = "B0 W U";
    expected[118] = "B0 W U";
    expected[129] = "B0 W U";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(e.waitTicks, 10);
    EXPECT_EQ(e.quietChecks, 41);
}

TEST_F(PacingTest, RequestMakesTheNextTickCheckABandThenTheWholeFrameAndUpdate)
{
    startRunning(1);
    run(1, 20);  // settle into quiet band scanning
    viewerRequest();
    std::map<int, std::string> log = run(21, 21);
    // Tick 21 checks at once (waitTicks 0) although tick 20 only waited:
    // the band after B8, then the whole frame, then an update with nothing.
    EXPECT_EQ(log[21], "B9 W U");
    EXPECT_EQ(e.waitTicks, 1);
    EXPECT_EQ(e.quietChecks, 0);
    EXPECT_EQ(e.scanBand, 0);
    log = run(22, 23);
    EXPECT_EQ(log.count(22), 0u);
    EXPECT_EQ(log[23], "B0");
}

TEST_F(PacingTest, ChangeOutsideTheScannedBandIsFoundWhenTheScanReachesIt)
{
    startRunning(1);
    run(1, 6);  // forced update, then bands 0 and 1 (ticks 3 and 5)
    pendingChanges = {7, 9};
    std::map<int, std::string> log = run(7, 30);
    std::map<int, std::string> expected;
    for (int band = 2; band <= 6; ++band) {
        expected[7 + 2 * (band - 2)] = bandStep(band);
    }
    // Band 7 shows the change; the whole check also finds band 9, and one
    // update carries both.
    expected[17] = "B7 W U:7,9";
    for (int band = 0; band <= 5; ++band) {
        expected[19 + 2 * band] = bandStep(band);
    }
    EXPECT_EQ(log, expected);
}

TEST_F(PacingTest, WholeFrameRhythmChecksEveryFourthTickThenEveryTwentyFirst)
{
    startRunning(3);
    std::map<int, std::string> log = run(1, 240);
    std::map<int, std::string> expected;
    expected[1] = "F U:0,1,2,3,4,5,6,7,8,9,10,11";
    const std::string wholeCheck = "W";
    for (int step = 1; step <= 42; ++step) {
        expected[1 + 4 * step] = wholeCheck;  // quiet: nothing sent
    }
    // The 42nd quiet step (tick 169) set the wait to 20.
    expected[190] = "W";
    expected[211] = "W";
    expected[232] = "W";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(e.waitTicks, 20);

    // A change brings the rhythm back to pollTicks.
    pendingChanges = {4};
    log = run(241, 262);
    std::map<int, std::string> back;
    back[253] = "W U:4";
    back[257] = "W";
    back[261] = "W";
    EXPECT_EQ(log, back);
}

// The idle limit is timed on the loop's clock by the port handler; the
// pacing step's ticks, however many, never end the viewer.
TEST_F(PacingTest, TicksNeverEndTheViewerWhateverTheIdleLimit)
{
    startRunning(3);
    e.idleLimit = 10;
    run(1, 500);
    EXPECT_NE(e.connection, nullptr);
    EXPECT_NE(table.cliSock[0], -1);
    EXPECT_EQ(releaseCalls, 0);
}

TEST_F(PacingTest, ViewerEndedByTheEncoderIsNotTouchedAfterwards)
{
    for (int32_t pollTicks : {1, 3}) {
        SCOPED_TRACE(pollTicks);
        if (e.connection == nullptr) {
            e.connection = static_cast<VncConnection*>(std::calloc(1, sizeof(VncConnection)));
        }
        startRunning(pollTicks);
        dropOnNextUpdate = true;
        e.waitTicks = 7;  // sentinel: must survive the abandoned step
        e.connection->ticks = 7;
        e.fullRefresh = 1;
        run(1, 1);
        EXPECT_EQ(e.connection, nullptr);
        EXPECT_EQ(e.waitTicks, 7);
        run(2, 3);  // ticks without a connection do nothing
    }
}

}  // namespace
