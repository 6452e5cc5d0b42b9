// PipeWireStream against a producer of the test's own: a PipeWire video
// source stream in this process (on its own thread loop) that renders the
// pattern in any of the 32-bit layouts with padded rows, attaches the damage
// regions each test asks for, changes size and goes away on demand.  PipeWire
// and WirePlumber run in a private session; WirePlumber links the receiving
// stream to the producer's node.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_frames.h"
#include "capture/sources/pipewire_stream.h"
#include "common/vl_log.h"
#include "tests/support/child_process.h"
#include "tests/wayland/pattern.h"
#include "tests/wayland/wayland_session.h"

namespace {

using vltest::waitFor;
using vltest::WaylandSession;
using vltest::WaylandSessionOptions;

constexpr int32_t FRAME_W = 333;
constexpr int32_t FRAME_H = 201;
// Bytes past each row's pixels, filled with PAD_MARKER.
constexpr int32_t ROW_PADDING = 52;
constexpr uint8_t PAD_MARKER = 0xa5;
// The byte without colour that the producer sends; the capture layout has 0.
constexpr uint8_t FOURTH_BYTE = 0xc3;
constexpr uint32_t MAX_REGIONS = 16;
constexpr int WAIT_MS = 20000;
constexpr int32_t CONNECT_TIMEOUT_MS = 20000;

// A 32-bit layout: where red, green, blue and the fourth byte sit in memory.
struct Layout {
    const char* name;
    spa_video_format format;
    int r, g, b, x;
};

constexpr Layout LAYOUTS[] = {
    {"BGRx", SPA_VIDEO_FORMAT_BGRx, 2, 1, 0, 3}, {"BGRA", SPA_VIDEO_FORMAT_BGRA, 2, 1, 0, 3},
    {"RGBx", SPA_VIDEO_FORMAT_RGBx, 0, 1, 2, 3}, {"RGBA", SPA_VIDEO_FORMAT_RGBA, 0, 1, 2, 3},
    {"xRGB", SPA_VIDEO_FORMAT_xRGB, 1, 2, 3, 0}, {"ARGB", SPA_VIDEO_FORMAT_ARGB, 1, 2, 3, 0},
    {"xBGR", SPA_VIDEO_FORMAT_xBGR, 3, 2, 1, 0}, {"ABGR", SPA_VIDEO_FORMAT_ABGR, 3, 2, 1, 0},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Entries of a /proc folder: the process's descriptors or threads.
int countEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A damage region as the producer sends it: x, y, width, height.
struct Region {
    int32_t x, y;
    uint32_t w, h;
};

// One frame the producer is asked to send: the pattern variant and the
// damage regions to attach (where the buffers have room for them); after the
// last one a region with no size marks the end, so an empty list sends no
// valid region at all.
struct FrameOrder {
    int variant = 0;
    std::vector<Region> regions;
};

// The producer: an output stream that drives its own graph and sends a
// frame each time it is told to.
class Producer {
public:
    struct Config {
        Layout layout = LAYOUTS[0];
        int32_t width = FRAME_W;
        int32_t height = FRAME_H;
        // Offer VideoDamage metadata at all.
        bool damageMeta = true;
        // Send the pattern when the receiving side asks for a cycle, as a
        // compositor on a still screen does; otherwise such requests are
        // only counted.
        bool answersRequests = false;
    };

    ~Producer() { stop(); }

    bool start(const Config& config, std::string* error)
    {
        config_ = config;
        width_ = config.width;
        height_ = config.height;
        loop_ = pw_thread_loop_new("vltest-producer", nullptr);
        context_ = loop_ != nullptr ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0)
                                    : nullptr;
        if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
            *error = "producer: no thread loop";
            return false;
        }
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            pw_thread_loop_unlock(loop_);
            *error = std::string("producer: cannot connect: ") + strerror(errno);
            return false;
        }
        stream_ = pw_stream_new(core_, "vltest producer",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                  PW_KEY_MEDIA_TYPE, "Video", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e = {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                 const char* message) {
                auto* self = static_cast<Producer*>(data);
                self->state_ = state;
                if (message != nullptr) {
                    self->error_ = message;
                }
                // A frame asked for before the link ran goes out now.
                if (state == PW_STREAM_STATE_STREAMING && self->pending_ &&
                    self->config_.answersRequests) {
                    pw_stream_trigger_process(self->stream_);
                }
                pw_thread_loop_signal(self->loop_, false);
            };
            e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
                static_cast<Producer*>(data)->onParam(id, param);
            };
            e.process = [](void* data) { static_cast<Producer*>(data)->onProcess(); };
            e.command = [](void* data, const spa_command* command) {
                if (SPA_NODE_COMMAND_ID(command) == SPA_NODE_COMMAND_RequestProcess) {
                    static_cast<Producer*>(data)->onRequest();
                }
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod* params[1] = {enumFormat(&builder)};
        const int res = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
                                                                       PW_STREAM_FLAG_MAP_BUFFERS),
                                          params, 1);
        if (res < 0) {
            pw_thread_loop_unlock(loop_);
            *error = std::string("producer: cannot connect its stream: ") + strerror(-res);
            return false;
        }
        // The node id is known once the stream's node exists in the daemon.
        timespec deadline = {};
        pw_thread_loop_get_time(loop_, &deadline, int64_t{WAIT_MS} * SPA_NSEC_PER_MSEC);
        while (pw_stream_get_node_id(stream_) == SPA_ID_INVALID &&
               state_ != PW_STREAM_STATE_ERROR) {
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) < 0) {
                break;
            }
        }
        node_ = pw_stream_get_node_id(stream_);
        pw_thread_loop_unlock(loop_);
        if (node_ == SPA_ID_INVALID) {
            *error = "producer: its node got no id (" + error_ + ")";
            return false;
        }
        return true;
    }

    uint32_t node() const { return node_; }

    bool streaming()
    {
        pw_thread_loop_lock(loop_);
        const bool on = state_ == PW_STREAM_STATE_STREAMING;
        pw_thread_loop_unlock(loop_);
        return on;
    }

    // Renders `order` into the next free buffer and starts a graph cycle.
    void send(const FrameOrder& order)
    {
        pw_thread_loop_lock(loop_);
        order_ = order;
        pending_ = true;
        pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(loop_);
    }

    // Starts a graph cycle without a new frame: a frame not taken yet (or
    // not rendered for want of a free buffer) goes out then.
    void poke()
    {
        pw_thread_loop_lock(loop_);
        pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(loop_);
    }

    int requests()
    {
        pw_thread_loop_lock(loop_);
        const int count = requests_;
        pw_thread_loop_unlock(loop_);
        return count;
    }

    int sent()
    {
        pw_thread_loop_lock(loop_);
        const int count = sent_;
        pw_thread_loop_unlock(loop_);
        return count;
    }

    // Offers only the new size: the link agrees a new format.
    void resize(int32_t width, int32_t height)
    {
        pw_thread_loop_lock(loop_);
        width_ = width;
        height_ = height;
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod* params[1] = {enumFormat(&builder)};
        pw_stream_update_params(stream_, params, 1);
        pw_thread_loop_unlock(loop_);
    }

    // Disconnects and destroys the stream: its node leaves the graph.
    void destroyStream()
    {
        pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_disconnect(stream_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
    }

    void stop()
    {
        if (loop_ != nullptr) {
            destroyStream();
            pw_thread_loop_lock(loop_);
            if (core_ != nullptr) {
                pw_core_disconnect(core_);
                core_ = nullptr;
            }
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_ != nullptr) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) {
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
    }

private:
    int32_t stride() const { return width_ * 4 + ROW_PADDING; }

    const spa_pod* enumFormat(spa_pod_builder* builder) const
    {
        spa_rectangle size =
            SPA_RECTANGLE(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
        spa_fraction rate = SPA_FRACTION(30, 1);
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(config_.layout.format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    }

    // Once a format is agreed: buffers with padded rows, the header and
    // (when configured) damage metadata.
    void onParam(uint32_t id, const spa_pod* param)
    {
        if (param == nullptr || id != SPA_PARAM_Format) {
            return;
        }
        spa_video_info_raw info = {};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        width_ = static_cast<int32_t>(info.size.width);
        height_ = static_cast<int32_t>(info.size.height);
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod* params[3];
        uint32_t count = 0;
        params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride() * height_), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride()), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        if (config_.damageMeta) {
            params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * MAX_REGIONS),
                                         static_cast<int>(sizeof(spa_meta_region)),
                                         static_cast<int>(sizeof(spa_meta_region) * MAX_REGIONS))));
        }
        pw_stream_update_params(stream_, params, count);
    }

    // On the producer's thread: the receiving side asked for a cycle.
    void onRequest()
    {
        ++requests_;
        if (config_.answersRequests) {
            order_ = FrameOrder{};
            pending_ = true;
            pw_stream_trigger_process(stream_);
        }
    }

    void onProcess()
    {
        if (!pending_) {
            return;
        }
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) {
            return;
        }
        spa_buffer* b = buffer->buffer;
        spa_data& data = b->datas[0];
        auto* bytes = static_cast<uint8_t*>(data.data);
        const int32_t pitch = stride();
        if (bytes == nullptr || data.maxsize < static_cast<uint32_t>(pitch * height_)) {
            pw_stream_queue_buffer(stream_, buffer);
            return;
        }
        for (int32_t y = 0; y < height_; ++y) {
            uint8_t* row = bytes + static_cast<size_t>(y) * pitch;
            for (int32_t x = 0; x < width_; ++x) {
                const uint32_t rgb = vltest_patternPixel(x, y, order_.variant);
                uint8_t* p = row + x * 4;
                p[config_.layout.r] = static_cast<uint8_t>(rgb >> 16);
                p[config_.layout.g] = static_cast<uint8_t>(rgb >> 8);
                p[config_.layout.b] = static_cast<uint8_t>(rgb);
                p[config_.layout.x] = FOURTH_BYTE;
            }
            memset(row + width_ * 4, PAD_MARKER, ROW_PADDING);
        }
        data.chunk->offset = 0;
        data.chunk->size = static_cast<uint32_t>(pitch * height_);
        data.chunk->stride = pitch;
        data.chunk->flags = 0;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->seq = static_cast<uint64_t>(sent_);
            header->pts = -1;
        }
        if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
            const size_t room = meta->size / sizeof(spa_meta_region);
            auto* regions = static_cast<spa_meta_region*>(meta->data);
            size_t n = 0;
            for (; n < order_.regions.size() && n < room; ++n) {
                const Region& r = order_.regions[n];
                regions[n].region = SPA_REGION(r.x, r.y, r.w, r.h);
            }
            if (n < room) {
                regions[n].region = SPA_REGION(0, 0, 0, 0);
            }
        }
        pw_stream_queue_buffer(stream_, buffer);
        pending_ = false;
        ++sent_;
    }

    Config config_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_ = {};
    uint32_t node_ = SPA_ID_INVALID;
    // Below: used on the producer's thread or under its loop lock.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::string error_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    FrameOrder order_;
    bool pending_ = false;
    int sent_ = 0;
    int requests_ = 0;
};

// One private PipeWire for all tests; the compositor and the portal are not
// needed.
class PipeWireStreamTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pSession = new WaylandSession;
        WaylandSessionOptions options;
        options.compositor = false;
        options.portalBackend = false;
        options.portalFrontend = false;
        if (!pSession->start(options)) {
            startError = pSession->error();
            return;
        }
        pSession->applyToThisProcess();
        pw_init(nullptr, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete pSession;
        pSession = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

    // Starts the producer, connects the receiver to its node and starts the
    // receiver's frames.
    void connectBoth(const Producer::Config& config)
    {
        std::string error;
        ASSERT_TRUE(producer.start(config, &error)) << error;
        std::string cause;
        ASSERT_TRUE(receiver.connect(-1, producer.node(), CONNECT_TIMEOUT_MS, &cause)) << cause;
        ASSERT_EQ(receiver.width(), config.width);
        ASSERT_EQ(receiver.height(), config.height);
        ASSERT_TRUE(receiver.startFrames(&cause)) << cause;
        // A frame rendered before the link runs can be dropped when the
        // producer's node starts, as a compositor's would be: frames go out
        // once the producer streams.
        ASSERT_TRUE(waitFor([&] { return producer.streaming(); }, WAIT_MS));
    }

    // Sends a frame and waits until the receiver has published it; when no
    // buffer was free for it, or it has not gone out yet, further cycles
    // carry it.
    bool deliver(const FrameOrder& order)
    {
        const uint64_t before = receiver.frames().published();
        const int sentBefore = producer.sent();
        producer.send(order);
        return waitFor(
            [&] {
                if (receiver.frames().published() > before) {
                    return true;
                }
                if (producer.sent() == sentBefore) {
                    producer.send(order);
                } else {
                    producer.poke();
                }
                return false;
            },
            WAIT_MS);
    }

    static inline WaylandSession* pSession = nullptr;
    static inline std::string startError;
    // Destroyed receiver first: the producer outlives the link.
    Producer producer;
    PipeWireStream receiver;
};

// Every layout, rows padded past the pixels: the newest frame holds the
// pattern in the capture layout with the fourth byte 0 and nothing of the
// padding.
class PipeWireLayouts : public PipeWireStreamTest, public testing::WithParamInterface<Layout> {};

TEST_P(PipeWireLayouts, FrameArrivesInTheCaptureLayout)
{
    Producer::Config config;
    config.layout = GetParam();
    connectBoth(config);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_NE(receiver.describe().find(GetParam().name), std::string::npos) << receiver.describe();
    ASSERT_TRUE(deliver(FrameOrder{3, {}}));

    FrameMailbox& frames = receiver.frames();
    ASSERT_EQ(frames.width(), FRAME_W);
    ASSERT_EQ(frames.height(), FRAME_H);
    const uint8_t* image = frames.pinNewest();
    ASSERT_NE(image, nullptr);
    int wrong = 0;
    for (int32_t y = 0; y < FRAME_H; ++y) {
        for (int32_t x = 0; x < FRAME_W; ++x) {
            const uint8_t* p = image + static_cast<size_t>(y) * frames.pitch() + x * 4;
            const uint32_t rgb = vltest_patternPixel(x, y, 3);
            const uint8_t want[4] = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                     static_cast<uint8_t>(rgb >> 16), 0};
            if (memcmp(p, want, 4) != 0 && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int{p[0]} << " " << int{p[1]}
                              << " " << int{p[2]} << " " << int{p[3]} << ", expected "
                              << int{want[0]} << " " << int{want[1]} << " " << int{want[2]} << " 0";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    bool sizeChanged = true;
    EXPECT_EQ(receiver.lostCause(&sizeChanged), "");
    EXPECT_FALSE(sizeChanged);
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireLayouts, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The second frame's damage as the receiver reports it.
struct DamageCase {
    const char* name;
    bool damageMeta;                 // the producer offers the metadata at all
    FrameOrder second;               // what the second frame carries
    bool unknown;                    // expected: everything changed
    std::vector<CaptureRect> rects;  // else exactly these
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class PipeWireDamage : public PipeWireStreamTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(PipeWireDamage, SecondFrameReportsItsRegions)
{
    const DamageCase& c = GetParam();
    Producer::Config config;
    config.damageMeta = c.damageMeta;
    connectBoth(config);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(deliver(FrameOrder{0, {{5, 6, 7, 8}}}));
    CaptureChanges first = {};
    receiver.frames().takeChanges(&first);
    EXPECT_TRUE(first.unknown) << "the first frame changes everything";

    ASSERT_TRUE(deliver(c.second));
    CaptureChanges changes = {};
    receiver.frames().takeChanges(&changes);
    EXPECT_EQ(changes.unknown != 0, c.unknown);
    if (!c.unknown) {
        ASSERT_EQ(changes.count, static_cast<int32_t>(c.rects.size()));
        for (size_t i = 0; i < c.rects.size(); ++i) {
            const CaptureRect& got = changes.rects[i];
            const CaptureRect& want = c.rects[i];
            EXPECT_TRUE(got.left == want.left && got.top == want.top && got.right == want.right &&
                        got.bottom == want.bottom)
                << "rectangle " << i << ": " << got.left << "," << got.top << "-" << got.right
                << "," << got.bottom << ", expected " << want.left << "," << want.top << "-"
                << want.right << "," << want.bottom;
        }
    }
    // The picture is the second frame's where the frame says it changed
    // (everywhere when it does not say).
    const uint8_t* image = receiver.frames().pinNewest();
    ASSERT_NE(image, nullptr);
    const bool someRect = !c.unknown && !c.rects.empty();
    const int x = someRect ? c.rects[0].left : FRAME_W - 1;
    const int y = someRect ? c.rects[0].top : FRAME_H - 1;
    const uint32_t rgb = vltest_patternPixel(x, y, c.second.variant);
    const uint8_t* last = image + static_cast<size_t>(y) * receiver.frames().pitch() + x * 4;
    EXPECT_EQ(last[2], static_cast<uint8_t>(rgb >> 16));
    EXPECT_EQ(last[1], static_cast<uint8_t>(rgb >> 8));
    EXPECT_EQ(last[0], static_cast<uint8_t>(rgb));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, PipeWireDamage,
    testing::Values(
        DamageCase{"TwoRegions",
                   true,
                   FrameOrder{1, {{10, 20, 30, 40}, {200, 100, 50, 60}}},
                   false,
                   {{10, 20, 40, 60}, {200, 100, 250, 160}}},
        DamageCase{"PastTheFrameClipped",
                   true,
                   FrameOrder{1, {{300, 190, 100, 100}, {-8, -4, 20, 10}}},
                   false,
                   {{300, 190, FRAME_W, FRAME_H}, {0, 0, 12, 6}}},
        // A frame that does not say what changed is compared as it is
        // converted: the new variant differs everywhere, the same picture
        // nowhere.
        DamageCase{"NoValidRegion", true, FrameOrder{1, {}}, false, {{0, 0, FRAME_W, FRAME_H}}},
        DamageCase{"OnlyRegionOutsideTheFrame",
                   true,
                   FrameOrder{1, {{400, 10, 20, 20}}},
                   false,
                   {{0, 0, FRAME_W, FRAME_H}}},
        DamageCase{"NoDamageMetadata",
                   false,
                   FrameOrder{1, {{10, 20, 30, 40}}},
                   false,
                   {{0, 0, FRAME_W, FRAME_H}}},
        DamageCase{"SamePictureWithoutDamage", false, FrameOrder{0, {}}, false, {}}),
    [](const testing::TestParamInfo<DamageCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

// A producer that sends frames only when asked (a compositor on a still
// screen): the receiver asks once its frames are on, and the first picture
// comes without any change on the screen; the wait for it ends with it.  A
// producer that never answers gets one log line, once, and the wait for
// the first frame ends without one.
struct FirstFrameCase {
    const char* name;
    bool answersRequests;
};

void PrintTo(const FirstFrameCase& c, std::ostream* out) { *out << c.name; }

class PipeWireFirstFrame : public PipeWireStreamTest,
                           public testing::WithParamInterface<FirstFrameCase> {};

TEST_P(PipeWireFirstFrame, ComesWithoutAChangeOrIsSaidMissingOnce)
{
    Producer::Config config;
    config.answersRequests = GetParam().answersRequests;
    VlLogCapture log;
    connectBoth(config);
    const std::string missing = "capture: no picture from PipeWire node ";
    auto missingLines = [&] {
        size_t count = 0;
        for (size_t at = log.text().find(missing); at != std::string::npos;
             at = log.text().find(missing, at + 1)) {
            ++count;
        }
        return count;
    };
    if (GetParam().answersRequests) {
        EXPECT_TRUE(receiver.waitFirstFrame());
        EXPECT_GT(receiver.frames().published(), 0u);
        ASSERT_TRUE(waitFor([&] { return receiver.frames().published() > 0; }, WAIT_MS))
            << "requests " << producer.requests() << " sent " << producer.sent();
        EXPECT_GE(producer.requests(), 1);
        const uint8_t* frame = receiver.frames().pinNewest();
        ASSERT_NE(frame, nullptr);
        const uint8_t* p = frame + static_cast<size_t>(7) * receiver.frames().pitch() + 5 * 4;
        EXPECT_EQ(static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0],
                  vltest_patternPixel(5, 7, 0));
        receiver.drain();
        EXPECT_EQ(missingLines(), 0u) << log.text();
        return;
    }
    EXPECT_FALSE(receiver.waitFirstFrame());
    EXPECT_EQ(receiver.frames().published(), 0u);
    ASSERT_TRUE(waitFor(
        [&] {
            if (readable(receiver.eventFd())) {
                receiver.drain();
            }
            return missingLines() > 0;
        },
        WAIT_MS));
    EXPECT_GE(producer.requests(), 1);
    EXPECT_EQ(receiver.frames().published(), 0u);
    // A frame still shows once the producer sends one; the line stays one.
    ASSERT_TRUE(deliver(FrameOrder{}));
    receiver.drain();
    EXPECT_EQ(missingLines(), 1u) << log.text();
    // The line names the desktops whose portal does that on a still screen.
    EXPECT_NE(log.text().find("within 2 s of the start; the screen shows once the desktop sends "
                              "a frame (on sway and other wlroots desktops the portal sends none "
                              "until something on the screen changes: move the mouse)\n"),
              std::string::npos)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Producers, PipeWireFirstFrame,
                         testing::Values(FirstFrameCase{"AnswersRequests", true},
                                         FirstFrameCase{"Silent", false}),
                         [](const testing::TestParamInfo<FirstFrameCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A new size offered after the first format ends the stream for good, and
// says from what to what.
TEST_F(PipeWireStreamTest, NewSizeEndsTheStream)
{
    connectBoth(Producer::Config{});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(deliver(FrameOrder{}));
    receiver.drain();
    ASSERT_FALSE(readable(receiver.eventFd()));

    producer.resize(640, 480);
    bool sizeChanged = false;
    ASSERT_TRUE(waitFor([&] { return !receiver.lostCause(&sizeChanged).empty(); }, WAIT_MS));
    EXPECT_EQ(receiver.lostCause(&sizeChanged), "the screen size changed from 333x201 to 640x480");
    EXPECT_TRUE(sizeChanged);
    EXPECT_TRUE(readable(receiver.eventFd()));
}

// The producer's node leaving ends the stream; stopping afterwards leaves
// no thread and no descriptor behind.
TEST_F(PipeWireStreamTest, ProducerGoneEndsTheStreamAndStopIsClean)
{
    const int threadsBefore = countEntries("/proc/self/task");
    const int fdsBefore = countEntries("/proc/self/fd");
    connectBoth(Producer::Config{});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(deliver(FrameOrder{}));
    receiver.drain();

    producer.destroyStream();
    bool sizeChanged = true;
    ASSERT_TRUE(waitFor([&] { return !receiver.lostCause(&sizeChanged).empty(); }, WAIT_MS));
    printf("lost: %s\n", receiver.lostCause(&sizeChanged).c_str());
    EXPECT_FALSE(sizeChanged);
    EXPECT_TRUE(readable(receiver.eventFd()));

    receiver.stop();
    producer.stop();
    EXPECT_EQ(receiver.eventFd(), -1);
    EXPECT_EQ(countEntries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(countEntries("/proc/self/fd"), fdsBefore);
}

// Nothing to link to: connect fails with a cause.
TEST_F(PipeWireStreamTest, NodeThatDoesNotExist)
{
    std::string cause;
    EXPECT_FALSE(receiver.connect(-1, 999999, 3000, &cause));
    EXPECT_FALSE(cause.empty());
    printf("cause: %s\n", cause.c_str());
    receiver.stop();
    EXPECT_EQ(receiver.eventFd(), -1);
}

// A remote descriptor whose other end is closed: connect fails and names
// PipeWire.
TEST_F(PipeWireStreamTest, RemoteWithoutPeer)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[1]);
    std::string cause;
    EXPECT_FALSE(receiver.connect(fds[0], 42, 10000, &cause));
    EXPECT_NE(cause.find("PipeWire"), std::string::npos) << cause;
    printf("cause: %s\n", cause.c_str());
    receiver.stop();
}

}  // namespace
