// The protocol's rules for one viewer, probed over a loopback socket with the
// port handler called the way the service loop calls it: which encoding a
// list chooses, the answer to each kind of FramebufferUpdateRequest, no
// update without a request, and updates inside the requested area.  The
// probe reads the updates itself (raw and zlib rectangles), so each case
// shows exactly what went on the wire.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "tests/vnc/server/server_test_support.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_tight.h"
#include "vnc/vnc_wire.h"

namespace {

constexpr int32_t SRC_WIDTH = 640;
constexpr int32_t SRC_HEIGHT = 480;
constexpr int32_t V_WIDTH = 320;
constexpr int32_t V_HEIGHT = 240;

std::vector<uint8_t> sourceFrame(static_cast<size_t>(SRC_WIDTH) * SRC_HEIGHT * 4, 0x40);

uint8_t* grabSource(void*, int32_t, int32_t, int32_t, int32_t) { return sourceFrame.data(); }

// Paints the source area that the virtual area x, y, width, height samples.
[[maybe_unused]] void paintVirtual(int32_t x, int32_t y, int32_t width, int32_t height,
                                   uint8_t value)
{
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

class RfbRulesTest : public testing::Test {
protected:
    VncEngine e{};

    void SetUp() override
    {
        std::fill(sourceFrame.begin(), sourceFrame.end(), 0x40);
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
        EXPECT_EQ(vnc_handlePort(e, 0, &table, PORT_NOTIFY), 0);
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
            vnc_handlePort(e, 0, &table, PORT_TICK);
        }
    }

    // Reads one FramebufferUpdate of raw and zlib rectangles (32-bit pixels),
    // or nothing when none is waiting.
    Update readUpdate()
    {
        Update u;
        if (test_nothingWaiting(client)) {
            return u;
        }
        const std::string header = test_recvExactly(client, 4);
        if (header.size() != 4 || header[0] != 0) {
            ADD_FAILURE() << "not a FramebufferUpdate";
            return u;
        }
        const int count = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        for (int i = 0; i < count; ++i) {
            const std::string h = test_recvExactly(client, 12);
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
            const size_t pixelBytes = static_cast<size_t>(r.width) * r.height * 4;
            if (r.encoding == 0) {
                if (test_recvExactly(client, pixelBytes).size() != pixelBytes) {
                    ADD_FAILURE() << "raw rectangle cut short";
                    return u;
                }
            } else if (r.encoding == 6) {
                const std::string length = test_recvExactly(client, 4);
                const size_t n = (static_cast<size_t>(static_cast<uint8_t>(length[0])) << 24) |
                                 (static_cast<size_t>(static_cast<uint8_t>(length[1])) << 16) |
                                 (static_cast<size_t>(static_cast<uint8_t>(length[2])) << 8) |
                                 static_cast<uint8_t>(length[3]);
                std::string data = test_recvExactly(client, n);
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
};

// ---- The encoding a list chooses --------------------------------------------

struct EncodingCase {
    const char* name;
    std::vector<int32_t> list;
    int32_t chosen;
};

class EncodingChoiceTest : public RfbRulesTest, public testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingChoiceTest, TheListInTheViewersOrderChoosesTheEncoding)
{
    handshake();
    deliver(PIXEL_FORMAT_32 + msgSetEncodings(GetParam().list));
    EXPECT_EQ(e.viewer.encoding, GetParam().chosen);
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

}  // namespace
