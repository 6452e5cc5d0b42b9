// Updates driven by the screen source's change reports: what is read and
// compared, when updates go out (only with a request outstanding, once a
// burst of reports is complete, at most one per VNC_MIN_UPDATE_INTERVAL_MS,
// never while one is still leaving), and that the viewer's
// picture always ends equal to the screen, 1:1 and scaled, in every format.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "common/vl_log.h"
#include "engine_test_util.h"
#include "net/vl_net.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_frame_source.h"
#include "vnc/vnc_lossy.h"
#include "vnc/vnc_tight.h"

using enginetest::viewerOf;


using namespace enginetest;

namespace {

std::deque<CaptureChanges> reports;
std::vector<CaptureRect> grabs;
uint32_t fakeNow = 0;

uint32_t fakeClock() { return fakeNow; }

// Like a source: everything reported since the last call, in one list.
int32_t takeReports(void*, CaptureChanges* out)
{
    *out = CaptureChanges{};
    for (const CaptureChanges& report : reports) {
        out->unknown |= report.unknown;
        for (int32_t i = 0; i < report.count; ++i)
            capture_addChange(out, report.rects[i]);
    }
    reports.clear();
    return 1;
}

uint8_t* recordingGrab(void*, int32_t x, int32_t y, int32_t width, int32_t height)
{
    grabs.push_back(CaptureRect{x, y, x + width, y + height});
    return grabSource(nullptr, x, y, width, height);
}

struct ScreenCase {
    const char* name;
    int32_t srcW, srcH, vW, vH;
    ClientPixelFormat format;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ChangeReports : public testing::TestWithParam<ScreenCase> {
protected:
    VncEngine e{};  // the test's own engine

    void SetUp() override
    {
        resetEngine(e);
        recordSends();
        reports.clear();
        grabs.clear();
        fakeNow = 100000;
        vl_setClock(fakeClock);
        const ScreenCase& c = GetParam();
        format = c.format;
        bytes = format.bpp / 8;
        source().resize(c.srcW, c.srcH);
        paintDesktop(source(), 0);
        vnc_setDisplay(e, c.srcH, c.srcW, 32, c.vH, c.vW);
        vnc_setHandlers(e, nullptr, nullptr, recordingGrab, nullptr, 50, 0);
        attachViewer(e, format, true);
        viewerOf(e).connection->state = 5;
        viewerOf(e).fullRefresh = 1;
        vnc_setChangeSource(e, takeReports, nullptr);
        picture.assign(static_cast<size_t>(c.vW) * c.vH * bytes, '\0');
        decoder = std::make_unique<Decoder>();
        used = 0;
    }
    void TearDown() override
    {
        vnc_setChangeSource(e, nullptr, nullptr);  // and the update deadline it may have set
        resetEngine(e);
    }

    // Repaints the source area with another picture and reports it (or not).
    void paint(const CaptureRect& r, int seed, bool report = true)
    {
        Source other = source();
        paintDesktop(other, seed);
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                source().at(x, y) = other.at(x, y) ^ 0x00102030u;
        if (report) {
            CaptureChanges changes{};
            capture_addChange(&changes, r);
            reports.push_back(changes);
        }
    }

    // The viewer asks, and the loop tells the engine of the screen's news.
    void requestAndServe()
    {
        vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
        vnc_serviceUpdate(e);
    }

    // The screen stays quiet until the burst of reports is complete, and the
    // loop calls the engine's deadline.
    void settle()
    {
        fakeNow += static_cast<uint32_t>(vnc_burstDefaults().quietUs / 1000);
        vl_serverIterate(0, 0);
    }

    void requestAndSettle()
    {
        requestAndServe();
        settle();
    }

    // Decodes every whole update sent since the last call into the picture;
    // returns the rectangles of each.
    std::vector<std::vector<Rect>> updates()
    {
        std::vector<std::vector<Rect>> out;
        for (;;) {
            std::vector<Rect> rects;
            const long n = decoder->parseUpdate(sendLog().bytes, used, bytes, &rects);
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            used += static_cast<size_t>(n);
            for (const Rect& r : rects) {
                EXPECT_LE(r.x + r.width, static_cast<uint32_t>(e.screen.vWidth));
                EXPECT_LE(r.y + r.height, static_cast<uint32_t>(e.screen.vHeight));
                EXPECT_GT(r.width, 0u);
                EXPECT_GT(r.height, 0u);
            }
            applyRects(picture, e.screen.vWidth, bytes, rects);
            out.push_back(std::move(rects));
        }
        return out;
    }

    bool pictureIsTheScreen() const
    {
        return picture == referencePicture(source(), e.screen.vWidth, e.screen.vHeight, format);
    }

    ClientPixelFormat format{};
    int bytes = 4;
    std::unique_ptr<Decoder> decoder;  // the viewer's side, new with each engine
    size_t used = 0;
    std::string picture;
};

TEST_P(ChangeReports, ReportedChangesRebuildTheScreenReadingOnlyWhatWasReported)
{
    const ScreenCase& c = GetParam();
    requestAndServe();
    ASSERT_EQ(updates().size(), 1u);
    ASSERT_TRUE(pictureIsTheScreen());

    // Source rows that map to the band edges and to the last virtual row and
    // column, a single pixel, and a change at the far corner.
    const int32_t edgeRow = static_cast<int32_t>(int64_t{50} * c.srcH / c.vH);
    const CaptureRect changes[] = {
        {10, edgeRow - 2, 70, edgeRow + 3},
        {0, c.srcH - 1, c.srcW, c.srcH},
        {c.srcW - 1, 0, c.srcW, c.srcH},
        {c.srcW / 2, c.srcH / 2, c.srcW / 2 + 1, c.srcH / 2 + 1},
        {c.srcW - 40, c.srcH - 30, c.srcW, c.srcH},
    };
    int seed = 1;
    for (const CaptureRect& r : changes) {
        SCOPED_TRACE(testing::Message()
                     << r.left << "," << r.top << "," << r.right << "," << r.bottom);
        fakeNow += 100;
        grabs.clear();
        paint(r, seed++);
        requestAndSettle();
        updates();
        EXPECT_TRUE(pictureIsTheScreen());
        // Only the reported area was read.
        ASSERT_EQ(grabs.size(), 1u);
        EXPECT_EQ(grabs[0].left, r.left);
        EXPECT_EQ(grabs[0].top, r.top);
        EXPECT_EQ(grabs[0].right, r.right);
        EXPECT_EQ(grabs[0].bottom, r.bottom);
    }
}

TEST_P(ChangeReports, TwoSeparateChangesInOneBandArriveAsTwoNarrowRectangles)
{
    const ScreenCase& c = GetParam();
    requestAndServe();
    updates();
    fakeNow += 100;
    paint({8, 10, 24, 26}, 1);
    paint({c.srcW - 24, 12, c.srcW - 8, 28}, 2);
    requestAndSettle();
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    for (const Rect& r : sent[0]) {
        EXPECT_LE(r.width, 32u);
        EXPECT_LE(r.height, 24u);
    }
    EXPECT_LT(sent[0][0].x + sent[0][0].width, sent[0][1].x);
    EXPECT_TRUE(pictureIsTheScreen());
}

TEST_P(ChangeReports, ChangesWaitForARequestAndABurstIsSentWhole)
{
    const ScreenCase& c = GetParam();
    requestAndServe();
    updates();

    // No request outstanding: nothing goes out, the reports are kept.
    fakeNow += 100;
    for (int i = 0; i < 5; ++i) {
        paint({i * 30, i * 20, i * 30 + 25, i * 20 + 15}, 10 + i);
        vnc_serviceUpdate(e);
    }
    EXPECT_TRUE(updates().empty());
    requestAndSettle();
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_TRUE(pictureIsTheScreen());

    // An update that is still leaving: a burst that comes meanwhile, with
    // the next request, waits for it, then goes out in one update.
    fakeNow += 100;
    paint({0, 0, c.srcW, c.srcH / 2}, 20);
    sendLog().results = {3, 0};
    requestAndSettle();
    EXPECT_TRUE(vnc_outputPending(viewerOf(e)));
    for (int i = 0; i < 20; ++i) {
        fakeNow += 5;
        paint({(i * 37) % (c.srcW - 10), (i * 23) % (c.srcH - 10), (i * 37) % (c.srcW - 10) + 10,
               (i * 23) % (c.srcH - 10) + 10},
              30 + i);
        requestAndServe();
    }
    EXPECT_EQ(vnc_flushOutput(e, viewerOf(e)), 1);
    EXPECT_EQ(updates().size(), 1u);
    vnc_serviceUpdate(e);  // as the loop does when the queue has emptied
    settle();
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_TRUE(pictureIsTheScreen());
}

// A picture drawn in pieces (an X client's large image reaches the server
// in requests of about 100 rows, each reported on its own) leaves in one
// update once the screen has been quiet for a moment, not as a new top over
// an old bottom; reports that never pause are served at the burst's bound.
TEST_P(ChangeReports, APictureDrawnInPiecesLeavesInOneUpdate)
{
    const ScreenCase& c = GetParam();
    requestAndServe();
    updates();
    fakeNow += 100;
    vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
    constexpr int32_t pieces = 4;
    for (int32_t i = 0; i < pieces; ++i) {
        paint({0, c.srcH * i / pieces, c.srcW, c.srcH * (i + 1) / pieces}, 40 + i);
        vnc_serviceUpdate(e);
        fakeNow += 1;
        vl_serverIterate(0, 0);
        EXPECT_TRUE(updates().empty()) << "after piece " << i;
    }
    settle();
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_TRUE(pictureIsTheScreen());

    fakeNow += 100;
    vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
    const uint32_t start = fakeNow;
    int64_t servedAfterMs = -1;
    for (int32_t ms = 0; ms < 40 && servedAfterMs < 0; ++ms) {
        paint({ms % 10 * 5, 0, ms % 10 * 5 + 5, 5}, 60 + ms);
        vnc_serviceUpdate(e);
        vl_serverIterate(0, 0);
        if (!updates().empty())
            servedAfterMs = fakeNow - start;
        fakeNow += 1;
    }
    EXPECT_EQ(servedAfterMs, vnc_burstDefaults().maxUs / 1000);
    EXPECT_TRUE(pictureIsTheScreen());
}

TEST_P(ChangeReports, UnknownOrMissedChangesAreFoundByAWholeCheck)
{
    const ScreenCase& c = GetParam();
    requestAndServe();
    updates();

    // A change the source does not report, then one "unknown": the whole
    // frame is compared.
    fakeNow += 100;
    paint({5, 5, 60, 40}, 3, false);
    CaptureChanges unknown{};
    unknown.unknown = 1;
    reports.push_back(unknown);
    grabs.clear();
    requestAndServe();
    updates();
    EXPECT_TRUE(pictureIsTheScreen());
    ASSERT_EQ(grabs.size(), 1u);
    EXPECT_EQ(grabs[0].right - grabs[0].left, c.srcW);

    // A missed change, no report at all: ticks only count and read nothing,
    // until the slow period's whole check finds it.
    fakeNow += 100;
    paint({c.srcW - 50, c.srcH - 50, c.srcW - 5, c.srcH - 5}, 4, false);
    vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
    e.pollMs = VNC_TICK_MS;
    e.screen.lastWholeCheckMs = fakeNow;
    ServerPortTable table{};
    grabs.clear();
    for (int tick = 1; tick < 10; ++tick) {
        fakeNow += VNC_TICK_MS;
        vnc_reportTick(e, &table);
    }
    EXPECT_TRUE(grabs.empty());
    EXPECT_TRUE(updates().empty());
    fakeNow += VNC_TICK_MS;
    vnc_reportTick(e, &table);
    EXPECT_EQ(grabs.size(), 1u);
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_TRUE(pictureIsTheScreen());
}

TEST_P(ChangeReports, UpdatesKeepTheLeastIntervalTheRestAtTheDeadline)
{
    requestAndServe();
    updates();
    const uint32_t first = fakeNow;
    paint({1, 1, 20, 20}, 5);
    fakeNow = first + 1;
    requestAndServe();
    EXPECT_TRUE(updates().empty());
    int32_t deadlineMs = -1;
    VlWatchedDescriptor unused[4];
    vl_loopDescriptors(unused, 4, &deadlineMs);
    EXPECT_EQ(deadlineMs, VNC_MIN_UPDATE_INTERVAL_MS - 1);

    fakeNow = first + VNC_MIN_UPDATE_INTERVAL_MS;
    vl_serverIterate(0, 0);  // the loop calls what is due
    EXPECT_EQ(updates().size(), 1u);
    EXPECT_TRUE(pictureIsTheScreen());
}

// A zlib viewer whose link is too slow for a video beside a small change:
// while the video moves it goes reduced, so that the viewer gets more of
// its frames than the link could carry exact; the small change is never
// reduced; once everything stops the picture is the screen, exact.  With
// reductions not allowed, or at 8 bits a pixel, every update stays exact.
TEST_P(ChangeReports, AVideoOnASlowLinkGoesReducedWhileItMovesAndEndsExact)
{
    const ScreenCase& c = GetParam();
    // On the virtual display: the video up to two tile columns from the
    // right edge, the small change in the last column, a still one between.
    const int32_t tiles = (c.vW + VNC_TILE_COLUMNS - 1) / VNC_TILE_COLUMNS;
    const VncRect typingV{(tiles - 1) * VNC_TILE_COLUMNS, 0, VNC_TILE_COLUMNS, c.vH};
    const auto toSource = [&c](int32_t x) { return x * c.srcW / c.vW; };
    const CaptureRect video{0, 0, toSource((tiles - 2) * VNC_TILE_COLUMNS), c.srcH};
    const CaptureRect typing{toSource(typingV.x + 2), c.srcH / 2, toSource(typingV.x + 12),
                             c.srcH / 2 + 10};

    size_t shownFrames[2] = {0, 0};
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "reductions allowed" : "lossless");
        SetUp();
        vnc_setLossyAllowed(allowed);
        requestAndServe();
        updates();
        // One frame of the video, exact, sets the link: a hundredth of it a
        // millisecond, ten exact frames a second against the video's 25.
        int32_t seed = 100;
        fakeNow += 100;
        paint(video, seed++);
        requestAndSettle();
        const size_t before = sendLog().bytes.size();
        fakeNow += 100;
        paint(video, seed++);
        requestAndSettle();
        ASSERT_EQ(updates().size(), 2u);
        const size_t frameBytes = sendLog().bytes.size() - before;
        const int32_t perMs = static_cast<int32_t>(frameBytes / 100);
        vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
        constexpr int32_t motionMs = 3000;
        constexpr int32_t restMs = 1500;
        size_t shown = 0;
        bool reducedSome = false;
        for (int32_t t = 0; t < motionMs + restMs; ++t) {
            if (t < motionMs && t % 40 == 0)
                paint(video, seed++);
            if (t < motionMs && t % 200 == 0)
                paint(typing, seed++);
            // This millisecond's share of the link, whatever writes it.
            sendLog().results.assign(16, 0);
            sendLog().results[0] = perMs;
            vnc_serviceUpdate(e);
            if (vnc_outputPending(viewerOf(e)))
                vnc_flushOutput(e, viewerOf(e));
            const size_t decoded = updates().size();
            if (t < motionMs)
                shown += decoded;
            if (decoded > 0 && !vnc_outputPending(viewerOf(e))) {
                // The viewer asks for the next update as soon as it has one.
                vnc_noteRequest(e, viewerOf(e), 1, 0, 0, e.screen.vWidth, e.screen.vHeight);
                vnc_serviceUpdate(e);
            }
            for (const VncViewer::JpegArea& a : viewerOf(e).jpegAreas) {
                reducedSome = true;
                EXPECT_TRUE(a.x + a.width <= typingV.x || a.x >= typingV.x + typingV.width)
                    << "a reduced area " << a.x << "," << a.y << " " << a.width << "x" << a.height
                    << " at " << t << " ms";
            }
            fakeNow += 1;
            vl_serverIterate(0, 0);
        }
        sendLog().results.clear();
        const bool reducible = allowed && format.bpp >= 16;
        EXPECT_EQ(reducedSome, reducible);
        EXPECT_TRUE(viewerOf(e).jpegAreas.empty());
        EXPECT_TRUE(pictureIsTheScreen());
        shownFrames[allowed ? 0 : 1] = shown;
        TearDown();
    }
    // Reduced, the viewer saw more of the video's frames than exact.
    if (format.bpp >= 16) {
        EXPECT_GT(shownFrames[0], shownFrames[1] + shownFrames[1] / 10)
            << shownFrames[0] << " against " << shownFrames[1];
    }
    vnc_setLossyAllowed(true);
    SetUp();
}

// A Tight viewer that takes JPEG gets it only for what moves (and never
// with --lossless): a still
// picture and the answer to a non-incremental request go exact at once (so
// nothing waits for a lossless refresh), a picture in motion goes as JPEG
// and is refreshed exact once it stops.
TEST_P(ChangeReports, TightSendsJpegOnlyWhileThePictureMoves)
{
    const ScreenCase& c = GetParam();
    viewerOf(e).encoding = VNC_ENCODING_TIGHT;
    viewerOf(e).jpegQuality = 5;
    ASSERT_TRUE(vncEncoderTight.start(e, viewerOf(e)));
    const CaptureRect all{0, 0, c.srcW, c.srcH};
    int32_t seed = 200;

    requestAndServe();  // the first picture
    EXPECT_TRUE(viewerOf(e).jpegAreas.empty());
    fakeNow += 100;
    paint(all, seed++);
    requestAndSettle();  // one still change
    EXPECT_TRUE(viewerOf(e).jpegAreas.empty());
    fakeNow += 100;
    vnc_noteRequest(e, viewerOf(e), 0, 0, 0, e.screen.vWidth, e.screen.vHeight);
    vnc_serviceUpdate(e);
    settle();
    EXPECT_TRUE(viewerOf(e).jpegAreas.empty());

    bool jpegSeen = false;
    for (int32_t frame = 0; frame < 8; ++frame) {
        fakeNow += 40;
        paint(all, seed++);
        requestAndSettle();
        jpegSeen = jpegSeen || !viewerOf(e).jpegAreas.empty();
    }
    // The encoder makes JPEG for viewers of 32 bits a pixel.
    EXPECT_EQ(jpegSeen, format.bpp == 32);
    for (int32_t ms = 0; ms < 600; ms += 50) {
        fakeNow += 50;
        requestAndSettle();
    }
    EXPECT_TRUE(viewerOf(e).jpegAreas.empty());

    // With --lossless the same motion goes exact.
    vnc_setLossyAllowed(false);
    for (int32_t frame = 0; frame < 8; ++frame) {
        fakeNow += 40;
        paint(all, seed++);
        requestAndSettle();
        EXPECT_TRUE(viewerOf(e).jpegAreas.empty()) << "frame " << frame;
    }
    vnc_setLossyAllowed(true);
}

const ScreenCase screenCases[] = {
    {"one_to_one_32", 320, 240, 320, 240, captureLayout()},
    {"one_to_one_16", 320, 240, 320, 240, rgb565()},
    {"one_to_one_8", 320, 240, 320, 240, bgr233()},
    {"scaled_32", 640, 360, 400, 300, redShift0()},
    {"scaled_16", 640, 360, 400, 300, makeFormat(16, 1, 31, 63, 31, 11, 5, 0)},
    {"scaled_8", 640, 360, 400, 300, bgr233()},
};

INSTANTIATE_TEST_SUITE_P(Screens, ChangeReports, testing::ValuesIn(screenCases),
                         [](const testing::TestParamInfo<ScreenCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace

namespace {

// A frame source whose change descriptor is an eventfd the test writes to.
struct EventSource {
    int fd = -1;
    int takes = 0;
};

int32_t eventSourceFd(void* context) { return static_cast<EventSource*>(context)->fd; }

int32_t eventSourceTake(void* context, CaptureChanges* out)
{
    EventSource* source = static_cast<EventSource*>(context);
    uint64_t count = 0;
    if (source->fd >= 0) {
        EXPECT_EQ(read(source->fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    }
    ++source->takes;
    *out = CaptureChanges{};
    return 1;
}

void signalNews(int fd)
{
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// The loop wakes on a frame source's change descriptor and the engine takes
// the source's reports; a source that loses its descriptor is left to the
// band scan with one line, and nothing of it stays watched.
TEST(ChangeReportWiring, SourceIsWatchedUntilItLosesItsDescriptor)
{
    ASSERT_EQ(pVlServerCleint, nullptr) << "the loop's passes below serve the watches alone";
    VncEngine e{};
    resetEngine(e);
    EventSource events;
    events.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(events.fd, 0);
    VncFrameSource source{};
    source.changeDescriptor = eventSourceFd;
    source.takeChanges = eventSourceTake;
    source.context = &events;

    vnc_startChangeReports(e, &source);
    EXPECT_EQ(vl_watchEvents(events.fd), POLLIN);
    EXPECT_NE(e.screen.takeChanges, nullptr);
    signalNews(events.fd);
    vl_serverIterate(1000, 0);
    EXPECT_EQ(events.takes, 1);

    const int lost = events.fd;
    signalNews(lost);
    events.fd = -1;
    VlLogCapture log;
    vl_serverIterate(1000, 0);
    EXPECT_EQ(log.text(),
              "capture: the screen stopped reporting changes, comparing the picture instead\n");
    EXPECT_EQ(vl_watchEvents(lost), 0);
    EXPECT_EQ(e.screen.takeChanges, nullptr);

    close(lost);
    resetEngine(e);
}

}  // namespace
