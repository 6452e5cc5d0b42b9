// End to end with a real RFB client (libvncclient): the server started as
// vlserver starts it, fed by the deterministic test frame source, serves a
// viewer on a thread while this thread runs the service loop.  After the
// first update the viewer's framebuffer must equal the scaled source
// translated into the viewer's format, pixel for pixel; after a change in
// one band it must show the change; a second viewer after the first one
// leaves must decode a fresh zlib stream.
#include <rfb/rfbclient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/vnc/server/rfb_client_viewer.h"
#include "tests/vnc/server/server_start_support.h"
#include "tests/vnc/server/test_frame_source.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"

using enginetest::servedViewer;


namespace {

// Drives a real libvncclient viewer against the in-process server and compares decoded pixels with
// an independently computed frame. The test thread owns the service loop: the viewer's handshake
// and updates progress only while waitForFrame or the test itself calls vl_serverRun. The viewer
// thread publishes a copy of its framebuffer and an update count under a mutex, and waitForFrame
// polls them between passes. Expected frames come from the same source buffer that the test grabs
// and paints into, so they must be recomputed after each painting. Viewers are locals of the test
// bodies, so their threads are joined before TearDown shuts the server down.
constexpr int SRC_WIDTH = 640;
constexpr int SRC_HEIGHT = 480;
// The option gives height first: 300x400 means 400 columns by 300 rows.
constexpr int V_WIDTH = 400;  // -s 300x400
constexpr int V_HEIGHT = 300;

using rfbclient::Viewer;
using rfbclient::ViewerFormat;

// The source sampled at the virtual size and translated into the format.
std::vector<uint8_t> expectedFrame(const ViewerFormat& f, const uint8_t* source)
{
    return rfbclient::expectedFrame(f, source, {SRC_WIDTH, SRC_HEIGHT, V_WIDTH, V_HEIGHT});
}

void quietClientLog(const char*, ...) {}

class ViewerE2EBase : public testing::Test {
protected:
    // rfbClientLog is a process-wide pointer, so it is replaced before any viewer thread of the
    // suite exists.
    static void SetUpTestSuite() { rfbClientLog = quietClientLog; }

    void SetUp() override
    {
        testFrame_release();
        testFrame_setSize(SRC_WIDTH, SRC_HEIGHT);
        testFrame_setStepInterval(0);
        testFrame_setStep(3);
        // Port 0 means that the server did not start; the fatal assertion then keeps the test body
        // from running.
        port = test_startServer({"-m", "0", "-s", "300x400"});
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        vnc_serverShutdown();
        testFrame_release();
    }

    // Tight leaves the unused byte of 32-bit pixels to the viewer (see
    // rfbclient::colourBits): the format named by tightFormat decides.
    std::vector<uint8_t> colourBits(std::vector<uint8_t> frame) const
    {
        return tightFormat == nullptr ? frame
                                      : rfbclient::colourBits(*tightFormat, std::move(frame));
    }

    // Runs the service loop until the viewer shows expected (or fails).
    ::testing::AssertionResult waitForFrame(Viewer& viewer, std::vector<uint8_t> expected)
    {
        expected = colourBits(std::move(expected));
        std::vector<uint8_t> shown;
        for (int i = 0; i < 300; ++i) {
            if (viewer.failed()) {
                return ::testing::AssertionFailure() << "the viewer failed to decode or connect";
            }
            if (viewer.updates() > 0) {
                shown = colourBits(viewer.snapshot());
                if (shown == expected) {
                    return ::testing::AssertionSuccess();
                }
            }
            vl_serverRun(0);
        }
        // Describes the last picture compared. Only the length common to both frames is counted,
        // and first stays at shown.size() when no byte there differs; with no update received,
        // everything reads 0.
        size_t differing = 0;
        size_t first = shown.size();
        for (size_t i = 0; i < shown.size() && i < expected.size(); ++i) {
            if (shown[i] != expected[i]) {
                ++differing;
                first = std::min(first, i);
            }
        }
        return ::testing::AssertionFailure()
               << "updates " << viewer.updates() << ", " << differing
               << " bytes differ, first at byte " << first << " of " << shown.size();
    }

    void runLoop(int iterations)
    {
        for (int i = 0; i < iterations; ++i) {
            vl_serverRun(0);
        }
    }

    VlLogCapture log;
    uint16_t port = 0;
    const ViewerFormat* tightFormat = nullptr;  // the format compared by colourBits
};

class ViewerE2ETest : public ViewerE2EBase, public testing::WithParamInterface<ViewerFormat> {};

// Paints a block into the source rows of virtual band 3 (rows 150 to 199).
void changeOneBand(uint8_t* source)
{
    for (int sy = 250; sy < 300; ++sy) {
        for (int sx = 100; sx < 420; ++sx) {
            uint8_t* p = source + (static_cast<size_t>(sy) * SRC_WIDTH + sx) * 4;
            p[0] = static_cast<uint8_t>(sx);
            p[1] = 0x33;
            p[2] = static_cast<uint8_t>(255 - sy);
        }
    }
}

TEST_P(ViewerE2ETest, ViewerShowsTheScaledTranslatedSourceAndFollowsAChange)
{
    const ViewerFormat& format = GetParam();
    tightFormat = &format;
    uint8_t* source = capture_grab();
    Viewer viewer(format, port);
    EXPECT_TRUE(waitForFrame(viewer, expectedFrame(format, source)));
    // The first of Tight and zlib the viewer listed is the one in use.
    const std::string listed = format.encodings;
    const bool zlib = listed.rfind("zlib", 0) == 0;
    const bool tight = listed.rfind("tight", 0) == 0;
    EXPECT_EQ(servedViewer(vncEngine).zlibIn != nullptr, listed.find("zlib") != std::string::npos);
    EXPECT_EQ(servedViewer(vncEngine).zlibReady, zlib ? 1 : 0);
    EXPECT_EQ(servedViewer(vncEngine).tight != nullptr, tight);

    changeOneBand(source);
    std::vector<uint8_t> changed = expectedFrame(format, source);
    EXPECT_TRUE(waitForFrame(viewer, changed));
    viewer.stop();
    EXPECT_FALSE(viewer.failed());
}

const ViewerFormat viewerFormats[] = {
    {"rgb888_zlib", 32, 24, 0, 255, 255, 255, 16, 8, 0, "zlib"},
    {"rgb888_raw", 32, 24, 0, 255, 255, 255, 16, 8, 0, "raw"},
    {"bgr888_zlib", 32, 24, 0, 255, 255, 255, 0, 8, 16, "zlib"},
    {"bgr888_raw", 32, 24, 0, 255, 255, 255, 0, 8, 16, "raw"},
    {"rgb888_big_endian_raw", 32, 24, 1, 255, 255, 255, 16, 8, 0, "raw"},
    {"rgb565_zlib", 16, 16, 0, 31, 63, 31, 11, 5, 0, "zlib"},
    {"rgb565_raw", 16, 16, 0, 31, 63, 31, 11, 5, 0, "raw"},
    {"rgb565_big_endian_zlib", 16, 16, 1, 31, 63, 31, 11, 5, 0, "zlib"},
    {"bgr233_zlib", 8, 8, 0, 7, 7, 3, 0, 3, 6, "zlib"},
    {"bgr233_raw", 8, 8, 0, 7, 7, 3, 0, 3, 6, "raw"},
    // Tight with JPEG (libvncclient sends quality 5): exact once the areas
    // sent with JPEG have been refreshed losslessly.
    {"rgb888_tight", 32, 24, 0, 255, 255, 255, 16, 8, 0, "tight zlib raw"},
    {"bgr888_tight", 32, 24, 0, 255, 255, 255, 0, 8, 16, "tight"},
    {"rgb565_tight", 16, 16, 0, 31, 63, 31, 11, 5, 0, "tight raw"},
    {"bgr233_tight", 8, 8, 0, 7, 7, 3, 0, 3, 6, "tight"},
    {"zlib_before_tight", 32, 24, 0, 255, 255, 255, 16, 8, 0, "zlib tight raw"},
    // Raw listed before Tight: raw.
    {"raw_before_tight", 32, 24, 0, 255, 255, 255, 16, 8, 0, "raw tight"},
};

INSTANTIATE_TEST_SUITE_P(Formats, ViewerE2ETest, testing::ValuesIn(viewerFormats),
                         [](const testing::TestParamInfo<ViewerFormat>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Paints band 3 with a pattern of its own per seed.
void changeBand(uint8_t* source, int seed)
{
    for (int sy = 250; sy < 300; ++sy) {
        for (int sx = 60; sx < 600; ++sx) {
            uint8_t* p = source + (static_cast<size_t>(sy) * SRC_WIDTH + sx) * 4;
            p[0] = static_cast<uint8_t>(sx * (seed + 1));
            p[1] = static_cast<uint8_t>(0x20 * seed + sy);
            p[2] = static_cast<uint8_t>(255 - sy - seed * 7);
        }
    }
}

// A viewer that switches encodings keeps decoding: the encoders' streams
// belong to the connection, so a return to Tight finds libvncclient's
// inflaters in step (kept, or reset by the first rectangle that uses them
// again), and zlib's one stream goes on.
struct SwitchCase {
    const char* name;
    std::vector<std::string> lists;  // the first is the one the viewer starts with
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class EncodingSwitchCases : public ViewerE2EBase, public testing::WithParamInterface<SwitchCase> {};

TEST_P(EncodingSwitchCases, ViewerDecodesEveryUpdateAcrossTheSwitches)
{
    ViewerFormat format = viewerFormats[0];
    format.encodings = GetParam().lists[0].c_str();
    // Tight leaves the unused byte of 32-bit pixels to the viewer: compare
    // colour bits only, whatever the encoding.
    ViewerFormat compared = format;
    compared.encodings = "tight";
    tightFormat = &compared;
    uint8_t* source = capture_grab();
    Viewer viewer(format, port);
    ASSERT_TRUE(waitForFrame(viewer, expectedFrame(format, source)));
    for (size_t i = 1; i < GetParam().lists.size(); ++i) {
        SCOPED_TRACE(GetParam().lists[i]);
        viewer.switchEncodings(GetParam().lists[i]);
        changeBand(source, static_cast<int>(i));
        ASSERT_TRUE(waitForFrame(viewer, expectedFrame(format, source)));
    }
    viewer.stop();
    EXPECT_FALSE(viewer.failed());
    EXPECT_EQ(log.text().find("dropped"), std::string::npos) << log.text();
}

const SwitchCase switchCases[] = {
    {"tight_zlib_tight", {"tight", "zlib raw", "tight", "zlib", "tight"}},
    {"tight_raw_tight", {"tight raw", "raw", "tight raw"}},
    {"zlib_tight_raw_zlib", {"zlib raw", "tight", "raw", "zlib raw"}},
};

INSTANTIATE_TEST_SUITE_P(Switches, EncodingSwitchCases, testing::ValuesIn(switchCases),
                         [](const testing::TestParamInfo<SwitchCase>& param) {
                             return std::string(param.param.name);
                         });

// A suite of its own for a TEST_F that reuses the fixture. It has no parameter, so GetParam must
// not be called; tightFormat stays null and frames are compared in full.
class SecondViewerTest : public ViewerE2ETest {};

TEST_F(SecondViewerTest, SecondViewerAfterTheFirstLeavesGetsAFreshZlibStream)
{
    const ViewerFormat format = viewerFormats[0];
    uint8_t* source = capture_grab();
    {
        Viewer first(format, port);
        ASSERT_TRUE(waitForFrame(first, expectedFrame(format, source)));
        changeOneBand(source);
        ASSERT_TRUE(waitForFrame(first, expectedFrame(format, source)));
        first.stop();
    }
    // The loop sees the first viewer close.
    for (int i = 0; i < 100 && pVlServerCleint->cliSock[0] != -1; ++i) {
        vl_serverRun(0);
    }
    ASSERT_EQ(pVlServerCleint->cliSock[0], -1);
    EXPECT_EQ(servedViewer(vncEngine).zlibReady, 0);

    Viewer second(format, port);
    EXPECT_TRUE(waitForFrame(second, expectedFrame(format, source)));
    second.stop();
    EXPECT_FALSE(second.failed());
}

}  // namespace
