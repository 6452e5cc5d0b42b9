// The protocol's rules for one viewer, probed over a loopback socket with the
// port handler called the way the service loop calls it: which encoding a
// list chooses, the answer to each kind of FramebufferUpdateRequest, no
// update without a request, and updates inside the requested area.  The
// probe reads the updates itself (raw and zlib rectangles), so each case
// shows exactly what went on the wire.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/vl_log.h"
#include "tests/vnc/server/server_test_support.h"
#include "tests/vnc/session_view.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_tight.h"
#include "vnc/vnc_wire.h"

using enginetest::servedViewer;


namespace {

constexpr int32_t SRC_WIDTH = 640;
constexpr int32_t SRC_HEIGHT = 480;
constexpr int32_t V_WIDTH = 320;
constexpr int32_t V_HEIGHT = 240;

std::vector<uint8_t> sourceFrame(static_cast<size_t>(SRC_WIDTH) * SRC_HEIGHT * 4, 0x40);

uint8_t* grabSource(void*, int32_t, int32_t, int32_t, int32_t) { return sourceFrame.data(); }

// The screen's change reports, for the cases with a source that reports.
CaptureChanges reported{};
int32_t takeReported(void*, CaptureChanges* out)
{
    *out = reported;
    reported = CaptureChanges{};
    return 1;
}

// Paints the source area that the virtual area x, y, width, height samples.
void paintVirtual(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t value)
{
    capture_addChange(&reported, CaptureRect{2 * x, 2 * y, 2 * (x + width), 2 * (y + height)});
    for (int32_t sy = 2 * y; sy < 2 * (y + height); ++sy) {
        for (int32_t sx = 2 * x; sx < 2 * (x + width); ++sx) {
            std::memset(sourceFrame.data() + (static_cast<size_t>(sy) * SRC_WIDTH + sx) * 4, value,
                        3);
        }
    }
}

struct Rect {
    int32_t x, y, width, height, encoding;
    bool operator==(const Rect&) const = default;
};

struct Update {
    bool came = false;  // a whole FramebufferUpdate was read
    std::vector<Rect> rects;
};

const std::string PIXEL_FORMAT_32 = msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0);
const std::string WHOLE = msgUpdateRequest(0, 0, 0, V_WIDTH, V_HEIGHT);
const std::string WHOLE_INCREMENTAL = msgUpdateRequest(1, 0, 0, V_WIDTH, V_HEIGHT);

// The loop's clock for these tests: the real one, moved on by a tick's
// worth for every tick the test gives, as the loop's ticks come at least
// that far apart.
uint32_t tickedMs = 0;
uint32_t tickedClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000) + tickedMs;
}

class RfbRulesTest : public testing::Test {
protected:
    VncEngine e{};

    void SetUp() override
    {
        std::fill(sourceFrame.begin(), sourceFrame.end(), 0x40);
        reported = CaptureChanges{};
        tickedMs = 0;
        vl_setClock(tickedClock);
        vnc_resetEngine(e);
        vnc_setDisplay(e, SRC_HEIGHT, SRC_WIDTH, 32, V_HEIGHT, V_WIDTH);
        vnc_setHandlers(e, nullptr, nullptr, grabSource, nullptr, 50, 0);
        for (int i = 0; i < VL_MAX_PORTS; ++i) {
            table.srvSock[i] = -1;
            table.cliSock[i] = -1;
        }
        ASSERT_TRUE(test_tcpPair(&serverSide, &client));
        inflateInit(&inflater);
    }

    void TearDown() override
    {
        inflateEnd(&inflater);
        if (table.cliSock[0] != -1) {
            close(table.cliSock[0]);
        } else if (!closedByHandler) {
            close(serverSide);
        }
        close(client);
        vnc_handlePort(e, -1, nullptr, PORT_NOTIFY);
        vnc_setChangeSource(e, nullptr, nullptr);
        vl_setClock(nullptr);
    }

    void deliver(const std::string& data)
    {
        test_send(client, data);
        ASSERT_TRUE(test_waitReadable(serverSide));
        int32_t result = 1;
        do {
            result = vnc_handlePort(e, 0, &table, PORT_READABLE);
        } while (result == 1 && table.cliSock[0] != -1 && !test_nothingWaiting(serverSide));
        closedByHandler = table.cliSock[0] == -1;
    }

    // Accept, 3.8 handshake, ServerInit read.
    void handshake()
    {
        vnc_handlePort(e, 0, &table, PORT_NOTIFY);  // before the accept
        table.cliSock[0] = serverSide;
        EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_NOTIFY), 1);
        ASSERT_EQ(test_recvExactly(client, 12), "RFB 003.008\n");
        deliver("RFB 003.008\n");
        ASSERT_EQ(test_recvExactly(client, 2), bytes({1, 1}));
        deliver(bytes({1}));
        ASSERT_EQ(test_recvExactly(client, 4), bytes({0, 0, 0, 0}));
        deliver(bytes({1}));
        ASSERT_EQ(test_recvExactly(client, 24).size(), 24u);
        ASSERT_EQ(test_recvExactly(client, 13), "VL_REMOTE_APP");
    }

    void ticks(int count)
    {
        for (int i = 0; i < count && table.cliSock[0] != -1; ++i) {
            tickedMs += VNC_TICK_MS;
            vnc_handlePort(e, 0, &table, PORT_TICK);
        }
    }

    // Past the least interval between updates, then ticks: what a waiting
    // request may get has gone.
    void serve(int tickCount = 3)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(VNC_MIN_UPDATE_INTERVAL_MS + 4));
        ticks(tickCount);
    }

    // Reads length bytes; while none come, the queued rest of an update is
    // written as the loop would when the socket has room.
    std::string recvAll(size_t length)
    {
        std::string data;
        for (int waited = 0; data.size() < length && waited < 400;) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 5) > 0) {
                char buffer[65536];
                const size_t want = std::min(length - data.size(), sizeof buffer);
                const ssize_t n = recv(client, buffer, want, 0);
                if (n <= 0) {
                    break;
                }
                data.append(buffer, static_cast<size_t>(n));
                waited = 0;
            } else if (servedViewer(e).connection != nullptr &&
                       vnc_outputPending(servedViewer(e))) {
                vnc_onWritable(serverSide, POLLOUT, &e);
            } else {
                ++waited;
            }
        }
        return data;
    }

    // Whether an update (or any byte) is on its way: waits a little.
    bool somethingWaits()
    {
        pollfd entry{client, POLLIN, 0};
        return poll(&entry, 1, 50) > 0;
    }

    // Reads one FramebufferUpdate of raw and zlib rectangles (bytesPerPixel
    // each), or nothing when none is waiting.  zlib data must inflate on the
    // connection's one stream.
    Update readUpdate()
    {
        Update u;
        if (!somethingWaits()) {
            return u;
        }
        const std::string header = recvAll(4);
        if (header.size() != 4 || header[0] != 0) {
            ADD_FAILURE() << "not a FramebufferUpdate";
            return u;
        }
        const int count = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        for (int i = 0; i < count; ++i) {
            const std::string h = recvAll(12);
            if (h.size() != 12) {
                ADD_FAILURE() << "rectangle header cut short";
                return u;
            }
            auto at16 = [&h](int k) {
                return (static_cast<uint8_t>(h[k]) << 8) | static_cast<uint8_t>(h[k + 1]);
            };
            Rect r{at16(0), at16(2), at16(4), at16(6),
                   static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(h[8])) << 24) |
                                        (static_cast<uint8_t>(h[9]) << 16) |
                                        (static_cast<uint8_t>(h[10]) << 8) |
                                        static_cast<uint8_t>(h[11]))};
            const size_t pixelBytes = static_cast<size_t>(r.width) * r.height * bytesPerPixel;
            if (r.encoding == 0) {
                if (recvAll(pixelBytes).size() != pixelBytes) {
                    ADD_FAILURE() << "raw rectangle cut short";
                    return u;
                }
            } else if (r.encoding == 6) {
                const std::string length = recvAll(4);
                const size_t n = (static_cast<size_t>(static_cast<uint8_t>(length[0])) << 24) |
                                 (static_cast<size_t>(static_cast<uint8_t>(length[1])) << 16) |
                                 (static_cast<size_t>(static_cast<uint8_t>(length[2])) << 8) |
                                 static_cast<uint8_t>(length[3]);
                std::string data = recvAll(n);
                std::vector<uint8_t> pixels(pixelBytes);
                inflater.next_in = reinterpret_cast<Bytef*>(data.data());
                inflater.avail_in = static_cast<uInt>(data.size());
                inflater.next_out = pixels.data();
                inflater.avail_out = static_cast<uInt>(pixels.size());
                const int z = inflate(&inflater, Z_SYNC_FLUSH);
                if ((z != Z_OK && z != Z_STREAM_END) || inflater.avail_out != 0) {
                    ADD_FAILURE() << "zlib rectangle does not inflate to its pixels";
                    return u;
                }
            } else {
                ADD_FAILURE() << "the probe reads raw and zlib only, got " << r.encoding;
                return u;
            }
            u.rects.push_back(r);
        }
        u.came = true;
        return u;
    }

    ServerPortTable table{};
    int serverSide = -1;
    int client = -1;
    bool closedByHandler = false;
    z_stream inflater{};
    size_t bytesPerPixel = 4;
};

// Whether every rectangle lies inside area.
bool allInside(const Update& u, const Rect& area)
{
    for (const Rect& r : u.rects) {
        if (r.x < area.x || r.y < area.y || r.x + r.width > area.x + area.width ||
            r.y + r.height > area.y + area.height) {
            return false;
        }
    }
    return true;
}

// Whether the rectangles together cover every pixel of area.
bool covers(const Update& u, const Rect& area)
{
    for (int32_t y = area.y; y < area.y + area.height; ++y) {
        for (int32_t x = area.x; x < area.x + area.width; ++x) {
            bool in = false;
            for (const Rect& r : u.rects) {
                in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            }
            if (!in) {
                return false;
            }
        }
    }
    return true;
}

bool overlaps(const Update& u, const Rect& area)
{
    for (const Rect& r : u.rects) {
        if (r.x < area.x + area.width && area.x < r.x + r.width && r.y < area.y + area.height &&
            area.y < r.y + r.height) {
            return true;
        }
    }
    return false;
}

// ---- The encoding a list chooses --------------------------------------------

struct EncodingCase {
    const char* name;
    std::vector<int32_t> list;
    int32_t chosen;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class EncodingChoiceTest : public RfbRulesTest, public testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingChoiceTest, TheListInTheViewersOrderChoosesTheEncoding)
{
    handshake();
    deliver(PIXEL_FORMAT_32 + msgSetEncodings(GetParam().list));
    EXPECT_EQ(servedViewer(e).encoding, GetParam().chosen);
}

// Tight when listed before raw and zlib; zlib whenever listed otherwise.
const EncodingCase encodingCases[] = {
    {"raw", {0}, VNC_ENCODING_RAW},
    {"zlib", {6}, VNC_ENCODING_ZLIB},
    {"tight", {7}, VNC_ENCODING_TIGHT},
    {"zlib_raw_as_the_receiver_lists", {6, 0}, VNC_ENCODING_ZLIB},
    {"raw_zlib", {0, 6}, VNC_ENCODING_ZLIB},
    {"tight_raw", {7, 0}, VNC_ENCODING_TIGHT},
    {"raw_tight", {0, 7}, VNC_ENCODING_RAW},
    {"raw_copyrect_tight_hextile_zlib", {0, 1, 7, 5, 6}, VNC_ENCODING_ZLIB},
    {"hextile_tight_raw", {5, 7, 0}, VNC_ENCODING_TIGHT},
    {"zlib_tight_raw", {6, 7, 0}, VNC_ENCODING_ZLIB},
    {"tight_zlib", {7, 6}, VNC_ENCODING_TIGHT},
    {"hextile_only", {5}, VNC_ENCODING_RAW},
};

INSTANTIATE_TEST_SUITE_P(Lists, EncodingChoiceTest, testing::ValuesIn(encodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& param) {
                             return std::string(param.param.name);
                         });


// ---- Requests and the updates that answer them --------------------------------

const Rect WHOLE_AREA{0, 0, V_WIDTH, V_HEIGHT, 0};

// With change reports from the screen and without them (the band scan).
struct PacingCase {
    const char* name;
    bool reports;
};

const PacingCase pacingCases[] = {{"band_scan", false}, {"change_reports", true}};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

std::string pacingName(const testing::TestParamInfo<PacingCase>& param) { return param.param.name; }

class RequestTest : public RfbRulesTest, public testing::WithParamInterface<PacingCase> {
protected:
    // A raw viewer that got its first update.
    void startViewer(const std::string& request = WHOLE)
    {
        if (GetParam().reports) {
            vnc_setChangeSource(e, takeReported, nullptr);
        }
        handshake();
        deliver(PIXEL_FORMAT_32 + msgSetEncodings({0}) + request);
        serve();
        first = readUpdate();
        ASSERT_TRUE(first.came);
    }

    Update first;
};

// A non-incremental request is answered with the whole area it names,
// changed or not: on a still screen too.
TEST_P(RequestTest, NonIncrementalRequestOnAStillScreenGetsTheWholeArea)
{
    startViewer();
    EXPECT_TRUE(covers(first, WHOLE_AREA));
    const Rect areas[] = {WHOLE_AREA, {40, 30, 100, 50, 0}, {319, 239, 1, 1, 0}};
    for (const Rect& area : areas) {
        SCOPED_TRACE(area.x);
        deliver(msgUpdateRequest(0, area.x, area.y, area.width, area.height));
        serve();
        const Update u = readUpdate();
        ASSERT_TRUE(u.came);
        EXPECT_EQ(u.rects, (std::vector<Rect>{area}));
    }
}

TEST_P(RequestTest, NoUpdateLeavesWithoutARequest)
{
    startViewer();
    paintVirtual(100, 100, 60, 40, 0x90);
    serve(60);  // three seconds of ticks
    EXPECT_FALSE(readUpdate().came);
    deliver(WHOLE_INCREMENTAL);
    serve(30);
    const Update u = readUpdate();
    ASSERT_TRUE(u.came);
    EXPECT_TRUE(covers(u, {100, 100, 60, 40, 0}));
    serve(60);
    EXPECT_FALSE(readUpdate().came) << "one request, one update";
}

// An incremental request for part of the screen gets the changes inside it;
// changes outside wait for a request that covers them.
TEST_P(RequestTest, UpdateCoversOnlyTheRequestedArea)
{
    startViewer();
    const Rect inside{10, 10, 20, 20, 0};
    const Rect outside{200, 150, 40, 40, 0};
    paintVirtual(inside.x, inside.y, inside.width, inside.height, 0x90);
    paintVirtual(outside.x, outside.y, outside.width, outside.height, 0x91);
    const Rect half{0, 0, 160, 120, 0};
    deliver(msgUpdateRequest(1, half.x, half.y, half.width, half.height));
    serve(30);
    const Update u = readUpdate();
    ASSERT_TRUE(u.came);
    EXPECT_TRUE(allInside(u, half));
    EXPECT_TRUE(covers(u, inside));
    deliver(WHOLE_INCREMENTAL);
    serve(30);
    const Update rest = readUpdate();
    ASSERT_TRUE(rest.came);
    EXPECT_TRUE(covers(rest, outside));
    EXPECT_FALSE(overlaps(rest, inside)) << "sent already";
}

// The first request names part of the screen: only that part goes, whole;
// the rest follows with a request for it.
TEST_P(RequestTest, FirstRequestForPartOfTheScreenGetsThatPartOnly)
{
    const Rect part{40, 30, 100, 50, 0};
    startViewer(msgUpdateRequest(0, part.x, part.y, part.width, part.height));
    EXPECT_EQ(first.rects, (std::vector<Rect>{part}));
    deliver(WHOLE_INCREMENTAL);
    serve(30);
    const Update rest = readUpdate();
    ASSERT_TRUE(rest.came);
    EXPECT_FALSE(overlaps(rest, part));
    EXPECT_TRUE(covers(rest, {0, 0, V_WIDTH, 30, 0}));
    EXPECT_TRUE(covers(rest, {0, 80, V_WIDTH, V_HEIGHT - 80, 0}));
    EXPECT_TRUE(covers(rest, {140, 30, V_WIDTH - 140, 50, 0}));
}

INSTANTIATE_TEST_SUITE_P(Pacings, RequestTest, testing::ValuesIn(pacingCases), pacingName);

// ---- Encodings of the latest list, streams of the whole connection -----------

struct ListsCase {
    const char* name;
    std::vector<std::vector<int32_t>> lists;  // SetEncodings one after the other
    std::vector<int32_t> encodings;           // what each update that follows uses
};

void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.name; }

class LatestListTest : public RfbRulesTest, public testing::WithParamInterface<ListsCase> {};

TEST_P(LatestListTest, OnlyTheLatestListsEncodingsAreUsed)
{
    handshake();
    deliver(PIXEL_FORMAT_32);
    for (size_t i = 0; i < GetParam().lists.size(); ++i) {
        SCOPED_TRACE(i);
        paintVirtual(0, 0, 16, 16, static_cast<uint8_t>(0x50 + i));
        deliver(msgSetEncodings(GetParam().lists[i]) + WHOLE);
        serve();
        const Update u = readUpdate();
        ASSERT_TRUE(u.came);
        ASSERT_FALSE(u.rects.empty());
        for (const Rect& r : u.rects) {
            EXPECT_EQ(r.encoding, GetParam().encodings[i]);
        }
    }
}

// zlib's stream goes on across the switches (the probe inflates every zlib
// rectangle on one stream).
const ListsCase listsCases[] = {
    {"zlib_then_raw", {{6}, {0}}, {6, 0}},
    {"zlib_then_empty", {{6}, {}}, {6, 0}},
    {"zlib_then_hextile_only", {{6}, {5}}, {6, 0}},
    {"raw_then_zlib", {{0}, {6}}, {0, 6}},
    {"zlib_raw_zlib_on_one_stream", {{6, 0}, {0}, {6, 0}}, {6, 0, 6}},
};

INSTANTIATE_TEST_SUITE_P(Lists, LatestListTest, testing::ValuesIn(listsCases),
                         [](const testing::TestParamInfo<ListsCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(RfbRulesTest, NewPixelFormatKeepsAZlibViewerOnZlib)
{
    handshake();
    struct Step {
        std::string format;
        size_t bytesPerPixel;
    };
    const Step steps[] = {
        {PIXEL_FORMAT_32, 4},
        {msgSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 0, 8, 16), 4},
        {msgSetPixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0), 2},
        {PIXEL_FORMAT_32, 4},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        bytesPerPixel = steps[i].bytesPerPixel;
        deliver(steps[i].format + (i == 0 ? msgSetEncodings({6, 0}) : std::string()) + WHOLE);
        serve();
        const Update u = readUpdate();
        ASSERT_TRUE(u.came);
        ASSERT_FALSE(u.rects.empty());
        for (const Rect& r : u.rects) {
            EXPECT_EQ(r.encoding, 6);
        }
    }
}

}  // namespace
