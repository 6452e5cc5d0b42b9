// Receiving a screen's video stream from PipeWire.  PipeWire calls back on
// its own thread (a pw_thread_loop): the newest buffer of each wake-up is
// converted into the mailbox's free image and published; the loop's thread
// only exchanges indexes and reads the eventfd.
#include "capture/sources/pipewire_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/vl_log.h"

// Links to one PipeWire video node, agrees a 32-bit format with it and turns its buffers into
// images plus a list of what changed in each. connect() builds the objects and waits until
// onFormat() or onEnded() signals, startFrames() allocates the images and asks for a first
// picture, and from then on onProcess() converts and publishes. The C callbacks below only unpack
// their arguments and forward to the PipeWireStream passed as data. State shared with the
// callbacks is guarded by the thread loop's lock, the cause of an end by lostLock_. stop() takes
// everything down and resets the fields, and connect() begins with it.
struct PipeWireStreamState {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // PipeWire links hooks into its listener lists by address, so this struct must not move while
    // one is attached; connect() therefore allocates it on the heap.
    spa_hook coreListener = {};
    spa_hook streamListener = {};
    pw_registry* registry = nullptr;
    spa_hook registryListener = {};
    // The hooked flags are set only after the matching listener was added, so stop() can take down
    // a connection that failed halfway without unlinking a hook that was never linked.
    bool registryHooked = false;
    bool coreHooked = false;
    bool streamHooked = false;
    bool wasConnected = false;
    // Made by startFrames() and null until then; it lives on the loop, so stop() destroys it under
    // the lock.
    spa_source* firstFrameTimer = nullptr;
};

namespace {

std::once_flag pipewireInit;

// Maps a negotiated format to the byte order passed to the converter and to the name shown by
// describe(). An alpha layout shares the order of its x counterpart, so the fourth byte makes no
// difference to the choice.
struct FormatName {
    spa_video_format format;
    int32_t order;
    const char* name;
};

// The 32-bit layouts taken, the first preferred (it needs no byte moves).
constexpr FormatName FORMATS[] = {
    {SPA_VIDEO_FORMAT_BGRx, CAPTURE_ORDER_BGRX, "BGRx"},
    {SPA_VIDEO_FORMAT_BGRA, CAPTURE_ORDER_BGRX, "BGRA"},
    {SPA_VIDEO_FORMAT_RGBx, CAPTURE_ORDER_RGBX, "RGBx"},
    {SPA_VIDEO_FORMAT_RGBA, CAPTURE_ORDER_RGBX, "RGBA"},
    {SPA_VIDEO_FORMAT_xRGB, CAPTURE_ORDER_XRGB, "xRGB"},
    {SPA_VIDEO_FORMAT_ARGB, CAPTURE_ORDER_XRGB, "ARGB"},
    {SPA_VIDEO_FORMAT_xBGR, CAPTURE_ORDER_XBGR, "xBGR"},
    {SPA_VIDEO_FORMAT_ABGR, CAPTURE_ORDER_XBGR, "ABGR"},
};

// Bounds each side so that image sizes fit 32-bit arithmetic: 16384 * 4 is 65536 bytes a row, and
// 16384 such rows make 2^30 bytes.
constexpr int32_t MAX_SIDE = 16384;
constexpr uint32_t DAMAGE_REGIONS = 16;

PipeWireStream* self(void* data) { return static_cast<PipeWireStream*>(data); }

void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message)
{
    // Errors on the core object end the connection (EPIPE: PipeWire went
    // away); errors of the stream's own objects come as stream states.
    if (id == PW_ID_CORE) {
        // A longer message is cut to fit, still terminated. PipeWire passes res as a negative
        // errno, hence the sign change for strerror.
        char why[256];
        snprintf(why, sizeof why, "the connection to PipeWire failed: %s (%s)",
                 message != nullptr ? message : "no message", strerror(-res));
        self(data)->onEnded(why, false);
    }
}

// The hook keeps a pointer to this table rather than a copy, so it has to outlive every
// connection; the same holds for the registry and stream tables.
const pw_core_events coreEvents = [] {
    pw_core_events events = {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

// The stream's node leaving the registry is how the end of sharing shows
// (the stream itself only pauses when its producer goes away).
void onGlobalRemove(void* data, uint32_t id) { self(data)->onNodeRemoved(id); }

const pw_registry_events registryEvents = [] {
    pw_registry_events events = {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = onGlobalRemove;
    return events;
}();

// Only three states matter here; connecting and paused pass without action. The disconnect made by
// stop() does not arrive as an end, because stop() unhooks the listener first.
void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error)
{
    if (state == PW_STREAM_STATE_ERROR) {
        self(data)->onEnded(std::string("the PipeWire stream failed: ") +
                                (error != nullptr ? error : "no reason given"),
                            false);
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        self(data)->onEnded("the PipeWire stream was disconnected", false);
    } else if (state == PW_STREAM_STATE_STREAMING) {
        self(data)->onStreaming();
    }
}

void onFirstFrameTimer(void* data, uint64_t /*expirations*/) { self(data)->onFirstFrameLate(); }

void onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    // A null param means the format was cleared, for example while the link is renegotiated. The
    // last known format stays in force until a new one comes.
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    spa_video_info_raw info = {};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    const FormatName* found = nullptr;
    for (const FormatName& f : FORMATS) {
        if (f.format == info.format) {
            found = &f;
        }
    }
    // Later code relies on these limits: a height of 0 would make the (height_ - 1) in onProcess()
    // negative. An unusable format ends the stream, which also releases a waiting connect().
    if (found == nullptr || info.size.width == 0 || info.size.height == 0 ||
        info.size.width > MAX_SIDE || info.size.height > MAX_SIDE) {
        self(data)->onEnded("the PipeWire stream offers no usable 32-bit format", false);
        return;
    }
    self(data)->onFormat(static_cast<int32_t>(info.size.width),
                         static_cast<int32_t>(info.size.height), found->order, found->name);
}

void onProcess(void* data) { self(data)->onProcess(); }

const pw_stream_events streamEvents = [] {
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.param_changed = onParamChanged;
    events.process = onProcess;
    return events;
}();

// Adds the buffer's damage to `changes`; a buffer without damage regions
// counts as a change of everything.
void addDamage(spa_buffer* buffer, int32_t width, int32_t height, CaptureChanges* changes)
{
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    bool any = false;
    if (meta != nullptr) {
        spa_meta_region* region = nullptr;
        // Producers fill a fixed array and mark its end with an empty region, so the first invalid
        // entry stops the walk.
        spa_meta_for_each(region, meta)
        {
            if (!spa_meta_region_is_valid(region)) {
                break;
            }
            // The sums are made in 64 bits because position plus size can exceed 32. In a frame
            // 1920 wide, x = 1900 with width 100 gives left 1900 and right 1920; x = -10 with
            // width 30 gives 0 to 20.
            const int64_t x = region->region.position.x;
            const int64_t y = region->region.position.y;
            const CaptureRect rect = {
                static_cast<int32_t>(std::clamp<int64_t>(x, 0, width)),
                static_cast<int32_t>(std::clamp<int64_t>(y, 0, height)),
                static_cast<int32_t>(std::clamp<int64_t>(x + region->region.size.width, 0, width)),
                static_cast<int32_t>(
                    std::clamp<int64_t>(y + region->region.size.height, 0, height))};
            // A region outside the frame says nothing about it.
            if (rect.right > rect.left && rect.bottom > rect.top) {
                any = true;
                capture_addChange(changes, rect);
            }
        }
    }
    // Without a region inside the frame the stream has not said what
    // changed: everything may have.
    if (!any) {
        changes->unknown = 1;
    }
}

}  // namespace

// Returns true once a format is agreed; frames are kept only after startFrames(). It takes over
// remoteFd on every path: closed here on the early failures, handed to PipeWire later. A negative
// remoteFd means the default PipeWire connection. After a failure the objects made so far stay in
// pw_ until the next stop() or connect().
bool PipeWireStream::connect(int remoteFd, uint32_t node, int32_t timeoutMs, std::string* cause)
{
    stop();
    std::call_once(pipewireInit, [] { pw_init(nullptr, nullptr); });
    node_ = node;
    // Non-blocking, because drain() reads until nothing is left and would otherwise hang on its
    // last read.
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) {
        *cause = std::string("PipeWire: no eventfd: ") + strerror(errno);
        if (remoteFd >= 0) {
            close(remoteFd);
        }
        return false;
    }
    pw_ = new PipeWireStreamState;
    pw_->loop = pw_thread_loop_new("vl-capture", nullptr);
    pw_->context = pw_->loop != nullptr
                       ? pw_context_new(pw_thread_loop_get_loop(pw_->loop), nullptr, 0)
                       : nullptr;
    // A failed loop also leaves the context null, so this one test covers the loop, the context
    // and the thread start.
    if (pw_->context == nullptr || pw_thread_loop_start(pw_->loop) < 0) {
        *cause = std::string("PipeWire: cannot start its thread: ") + strerror(errno);
        if (remoteFd >= 0) {
            close(remoteFd);
        }
        return false;
    }

    // The loop's thread is running now, so each PipeWire call from this thread needs the lock, and
    // every return below must release it.
    pw_thread_loop_lock(pw_->loop);
    // The remote descriptor belongs to PipeWire from here on, failed or not.
    pw_->core = remoteFd >= 0 ? pw_context_connect_fd(pw_->context, remoteFd, nullptr, 0)
                              : pw_context_connect(pw_->context, nullptr, 0);
    if (pw_->core == nullptr) {
        *cause = std::string("PipeWire: cannot connect: ") + strerror(errno);
        pw_thread_loop_unlock(pw_->loop);
        return false;
    }
    // Hooked while the lock is held, so an error cannot be dispatched before someone listens for
    // it.
    pw_core_add_listener(pw_->core, &pw_->coreListener, &coreEvents, this);
    pw_->coreHooked = true;
    // A missing registry is tolerated: the stream still works, only the removal of its node goes
    // unnoticed.
    pw_->registry = pw_core_get_registry(pw_->core, PW_VERSION_REGISTRY, 0);
    if (pw_->registry != nullptr) {
        pw_registry_add_listener(pw_->registry, &pw_->registryListener, &registryEvents, this);
        pw_->registryHooked = true;
    }

    pw_->stream = pw_stream_new(pw_->core, "vlmirror screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (pw_->stream == nullptr) {
        *cause = std::string("PipeWire: cannot make a stream: ") + strerror(errno);
        pw_thread_loop_unlock(pw_->loop);
        return false;
    }
    pw_stream_add_listener(pw_->stream, &pw_->streamListener, &streamEvents, this);
    pw_->streamHooked = true;

    // The built params point into this buffer, so it must stay in scope until pw_stream_connect()
    // has returned.
    uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
    spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    spa_rectangle maxSize = SPA_RECTANGLE(MAX_SIDE, MAX_SIDE);
    spa_fraction defaultRate = SPA_FRACTION(30, 1);
    spa_fraction minRate = SPA_FRACTION(0, 1);
    spa_fraction maxRate = SPA_FRACTION(240, 1);
    const spa_pod* params[1];
    // In the enum choice the first value is the default and is then listed again among the
    // alternatives: 1 + 8 = 9. A layout added to FORMATS must be added here too, with the count
    // raised, or it is never offered.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR,
                               SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    // Without the RT_PROCESS flag the process callback runs on the thread loop with its lock held,
    // like the other callbacks; onProcess() depends on that for its plain fields. MAP_BUFFERS
    // makes PipeWire map the memory that onProcess() reads through data->data.
    const int connected = pw_stream_connect(
        pw_->stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (connected < 0) {
        *cause = std::string("PipeWire: cannot link to node ") + std::to_string(node) + ": " +
                 strerror(-connected);
        pw_thread_loop_unlock(pw_->loop);
        return false;
    }
    pw_->wasConnected = true;

    // An absolute deadline, so wake-ups that settle nothing do not lengthen the total wait.
    timespec deadline = {};
    pw_thread_loop_get_time(pw_->loop, &deadline, int64_t{timeoutMs} * SPA_NSEC_PER_MSEC);
    bool sizeChanged = false;
    // The wait gives up the lock while it sleeps, which lets onFormat() and onEnded() run; both
    // signal the loop, and the conditions are then tested again.
    while (!formatKnown_ && lostCause(&sizeChanged).empty()) {
        if (pw_thread_loop_timed_wait_full(pw_->loop, &deadline) < 0) {
            break;
        }
    }
    // Copied while the lock is still held, since the callbacks may write the field once it is
    // released.
    const bool ok = formatKnown_;
    pw_thread_loop_unlock(pw_->loop);
    if (!ok) {
        const std::string lost = lostCause(&sizeChanged);
        *cause = !lost.empty()
                     ? lost
                     : "PipeWire: node " + std::to_string(node) +
                           " agreed no video format within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    return true;
}

bool PipeWireStream::startFrames(std::string* cause)
{
    if (pw_ == nullptr || !formatKnown_) {
        *cause = "PipeWire: the stream is not connected";
        return false;
    }
    pw_thread_loop_lock(pw_->loop);
    const bool ok = frames_.allocate(width_, height_);
    framesOn_ = ok;
    if (ok) {
        // A frame that came before now was not kept, and a compositor on a
        // still screen may send no other: ask for one.
        frameKept_ = false;
        firstFrameDeadline_ = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(FIRST_FRAME_WAIT_MS);
        requestFrame();
        pw_loop* loop = pw_thread_loop_get_loop(pw_->loop);
        pw_->firstFrameTimer = pw_loop_add_timer(loop, onFirstFrameTimer, this);
        if (pw_->firstFrameTimer != nullptr) {
            timespec every = {0, FIRST_FRAME_ASK_MS * 1000000L};
            firstFrameAsks_ = 0;
            pw_loop_update_timer(loop, pw_->firstFrameTimer, &every, &every, false);
        }
    }
    pw_thread_loop_unlock(pw_->loop);
    if (!ok) {
        *cause = "PipeWire: cannot allocate three " + std::to_string(width_) + "x" +
                 std::to_string(height_) + " frame images";
    }
    return ok;
}

bool PipeWireStream::waitFirstFrame()
{
    if (frameKept_) {
        return true;
    }
    if (!framesOn_) {
        return false;
    }
    std::unique_lock<std::mutex> guard(firstFrameLock_);
    firstFrameCame_.wait_until(guard, firstFrameDeadline_, [this] {
        if (frameKept_) {
            return true;
        }
        std::lock_guard<std::mutex> lostGuard(lostLock_);
        return !lost_.empty();
    });
    return frameKept_;
}

// Wakes waitFirstFrame.
void PipeWireStream::wakeFirstFrameWait()
{
    {
        std::lock_guard<std::mutex> guard(firstFrameLock_);
    }
    firstFrameCame_.notify_all();
}

// Safe to call at any stage, also twice or after a failed connect(). It must run off the PipeWire
// thread, which it joins. It also clears the recorded cause, so read lostCause() beforehand.
void PipeWireStream::stop()
{
    if (pw_ != nullptr) {
        if (pw_->loop != nullptr) {
            pw_thread_loop_lock(pw_->loop);
            if (pw_->firstFrameTimer != nullptr) {
                pw_loop_destroy_source(pw_thread_loop_get_loop(pw_->loop), pw_->firstFrameTimer);
                pw_->firstFrameTimer = nullptr;
            }
            if (pw_->stream != nullptr) {
                // Unhooked before the disconnect; otherwise the resulting UNCONNECTED state would
                // call onEnded() and report a deliberate stop as a failure.
                if (pw_->streamHooked) {
                    spa_hook_remove(&pw_->streamListener);
                }
                pw_stream_disconnect(pw_->stream);
                pw_stream_destroy(pw_->stream);
            }
            if (pw_->registry != nullptr) {
                if (pw_->registryHooked) {
                    spa_hook_remove(&pw_->registryListener);
                }
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(pw_->registry));
            }
            if (pw_->core != nullptr) {
                if (pw_->coreHooked) {
                    spa_hook_remove(&pw_->coreListener);
                }
                pw_core_disconnect(pw_->core);
            }
            // Released before stopping, because stopping joins the thread and that thread needs
            // the lock to finish its iteration.
            pw_thread_loop_unlock(pw_->loop);
            pw_thread_loop_stop(pw_->loop);
        }
        // The context runs on the loop, so it goes after the thread has ended but before the loop
        // itself.
        if (pw_->context != nullptr) {
            pw_context_destroy(pw_->context);
        }
        if (pw_->loop != nullptr) {
            pw_thread_loop_destroy(pw_->loop);
        }
        delete pw_;
        pw_ = nullptr;
    }
    // Images and eventfd are given up only now that the thread is gone; earlier, onProcess() could
    // still write into an image or wake() into a closed descriptor.
    frames_.release();
    if (eventFd_ >= 0) {
        close(eventFd_);
        eventFd_ = -1;
    }
    width_ = 0;
    height_ = 0;
    formatKnown_ = false;
    framesOn_ = false;
    frameKept_ = false;
    firstFrameLate_ = false;
    firstFrameLateSaid_ = false;
    carried_ = CaptureChanges{};
    // Clearing the cause re-arms onEnded(), which ignores every report while one is stored.
    std::lock_guard<std::mutex> guard(lostLock_);
    lost_.clear();
    lostSize_ = false;
}

void PipeWireStream::drain()
{
    uint64_t count = 0;
    if (eventFd_ >= 0) {
        while (read(eventFd_, &count, sizeof count) > 0) {
        }
    }
    if (firstFrameLate_.exchange(false) && !firstFrameLateSaid_) {
        firstFrameLateSaid_ = true;
        // xdg-desktop-portal-wlr 0.7 (sway and the other wlroots desktops)
        // sends frames only on damage and ignores the request for one:
        // there a still screen stays black until something changes.
        vl_log("capture: no picture from %s within %d s of the start; the screen shows once "
               "the desktop sends a frame (on sway and other wlroots desktops the portal sends "
               "none until something on the screen changes: move the mouse)\n",
               describe().c_str(), FIRST_FRAME_WAIT_MS / 1000);
    }
}

// Asks the producer (the driver of the link) for a cycle: a compositor
// then sends its current picture even though nothing changed.
void PipeWireStream::requestFrame()
{
    // Does nothing once a frame was kept, since from then on the producer's own pace is enough.
    // Callers hold the loop's lock or run on its thread.
    if (pw_ != nullptr && pw_->stream != nullptr && !frameKept_) {
        pw_stream_trigger_process(pw_->stream);
    }
}

void PipeWireStream::onStreaming()
{
    // Streaming may begin before or after startFrames(). If before, startFrames() makes the
    // request itself; if after, the request is made here.
    if (framesOn_) {
        requestFrame();
    }
}

void PipeWireStream::onFirstFrameLate()
{
    // A zero time only disarms the timer; the source stays allocated until stop() destroys it.
    if (frameKept_) {
        // The first frame came: the timer has done its work.
        timespec off = {0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(pw_->loop), pw_->firstFrameTimer, &off,
                             nullptr, false);
        return;
    }
    requestFrame();
    ++firstFrameAsks_;
    // Tested for equality, so the lateness is raised once while the asking goes on. The flag and
    // wake() pass the message to drain() on the other thread.
    if (firstFrameAsks_ == FIRST_FRAME_WAIT_MS / FIRST_FRAME_ASK_MS) {
        firstFrameLate_ = true;
        wake();
    }
}

std::string PipeWireStream::lostCause(bool* sizeChanged) const
{
    // An empty result means the stream has not ended. Text and flag are read under one lock, so
    // they belong to the same end. connect() calls this with the loop's lock held, so the order is
    // loop lock first, then lostLock_.
    std::lock_guard<std::mutex> guard(lostLock_);
    *sizeChanged = lostSize_;
    return lost_;
}

std::string PipeWireStream::describe() const
{
    // Loaded atomically without the loop's lock; the pointer refers to a literal in FORMATS, so it
    // stays valid after a format change.
    const char* format = formatName_.load();
    return "PipeWire node " + std::to_string(node_) + ", " +
           (format != nullptr ? format : "no format yet");
}

void PipeWireStream::wake()
{
    // The eventfd adds up writes, so several wakes before a drain() show as one readable event. A
    // write can fail for a full counter only when the descriptor is readable already, so the
    // result is ignored.
    const uint64_t one = 1;
    if (eventFd_ >= 0) {
        (void)!write(eventFd_, &one, sizeof one);
    }
}

void PipeWireStream::onFormat(int32_t width, int32_t height, int32_t order, const char* formatName)
{
    // The images have one fixed size, so a change from 1920x1080 to 2560x1440 ends the stream,
    // with the flag that tells the caller it was a resize. A renegotiation at the same size goes
    // on and may bring another byte order.
    if (formatKnown_ && (width != width_ || height != height_)) {
        onEnded("the screen size changed from " + std::to_string(width_) + "x" +
                    std::to_string(height_) + " to " + std::to_string(width) + "x" +
                    std::to_string(height),
                true);
        return;
    }
    width_ = width;
    height_ = height;
    order_ = order;
    formatName_.store(formatName);
    formatKnown_ = true;

    // Buffers in memory the process can map, and the metadata that says
    // what changed in each frame.
    uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    const spa_pod* params[3];
    // Only pointer and memfd memory is accepted, so the pixels can be read by the CPU; DMA-BUF is
    // left out.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // The header carries the corrupted flag that onProcess() checks.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    // Asks for room for 16 regions but accepts as little as one. A producer that provides none is
    // handled by addDamage(), which then reports everything as changed.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * DAMAGE_REGIONS),
                                 static_cast<int>(sizeof(spa_meta_region)),
                                 static_cast<int>(sizeof(spa_meta_region) * DAMAGE_REGIONS))));
    pw_stream_update_params(pw_->stream, params, 3);
    // Wakes connect(), which is waiting for formatKnown_.
    pw_thread_loop_signal(pw_->loop, false);
}

void PipeWireStream::onProcess()
{
    // Take every queued buffer, keep the newest and give the older ones
    // back: the loop only wants the latest picture, but every buffer's
    // damage counts.
    pw_buffer* newest = nullptr;
    CaptureChanges damage = carried_;
    while (pw_buffer* next = pw_stream_dequeue_buffer(pw_->stream)) {
        addDamage(next->buffer, width_, height_, &damage);
        if (newest != nullptr) {
            pw_stream_queue_buffer(pw_->stream, newest);
        }
        newest = next;
    }
    if (newest == nullptr) {
        return;
    }

    spa_buffer* buffer = newest->buffer;
    const spa_meta_header* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const spa_data* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
    bool usable = framesOn_ && data != nullptr && data->data != nullptr && data->chunk != nullptr &&
                  data->chunk->size > 0 && (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 &&
                  (header == nullptr || (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) == 0);
    int64_t stride = 0;
    if (usable) {
        // Never read past the mapped memory, whatever the chunk claims.
        stride = data->chunk->stride > 0 ? data->chunk->stride : int64_t{width_} * 4;
        const int64_t needed = int64_t{data->chunk->offset} + stride * (height_ - 1) +
                               int64_t{width_} * 4;
        usable = stride >= int64_t{width_} * 4 && needed <= int64_t{data->maxsize};
    }
    CaptureChanges area = {};
    uint8_t* target = usable ? frames_.writeImage(&area) : nullptr;
    if (target == nullptr) {
        // Nothing new to show: the damage waits for the next frame.
        carried_ = damage;
        pw_stream_queue_buffer(pw_->stream, newest);
        return;
    }
    // The image holds an older frame: only where it differs from the new
    // one (what it missed, and this frame's damage) is converted.  A frame
    // that does not say what changed (GNOME sends no damage) is compared
    // with the newest frame row by row as it is converted: what differs is
    // what the frame reports as changed, and only that and what the image
    // missed are written.
    const uint8_t* source = static_cast<const uint8_t*>(data->data) + data->chunk->offset;
    const int32_t pitch = frames_.pitch();
    if (damage.unknown && frames_.published() > 0) {
        CaptureChanges found = {};
        convertChangedRows(source, static_cast<int32_t>(stride), frames_.newestImage(), area,
                           target, pitch, &found);
        damage = found;
    } else {
        if (damage.unknown) {
            area.unknown = 1;
        }
        for (int32_t i = 0; !area.unknown && i < damage.count; ++i) {
            capture_addChange(&area, damage.rects[i]);
        }
        if (area.unknown) {
            capture_convertRows(source, static_cast<int32_t>(stride), order_, target, pitch, width_,
                                height_);
        }
        for (int32_t i = 0; !area.unknown && i < area.count; ++i) {
            const CaptureRect& r = area.rects[i];
            capture_convertRows(source + r.top * stride + int64_t{r.left} * 4,
                                static_cast<int32_t>(stride), order_,
                                target + static_cast<size_t>(r.top) * pitch + size_t{4} * r.left,
                                pitch, r.right - r.left, r.bottom - r.top);
        }
    }
    pw_stream_queue_buffer(pw_->stream, newest);
    frames_.publish(damage);
    carried_ = CaptureChanges{};
    if (!frameKept_.exchange(true)) {
        wakeFirstFrameWait();
    }
    wake();
}

// Converts each row into the scratch row and compares it with the newest
// frame's; the differing spans of neighbouring rows are gathered into
// rectangles in `found`.  The target image gets the differing spans, and
// the whole rows where it is stale.
void PipeWireStream::convertChangedRows(const uint8_t* source, int32_t stride,
                                        const uint8_t* newest, const CaptureChanges& stale,
                                        uint8_t* target, int32_t pitch, CaptureChanges* found)
{
    // After the loop the target equals the new frame. Stale rows are copied whole; the others
    // already matched the newest image, so their differing span is enough.
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    if (scratch_.size() < rowBytes) {
        scratch_.resize(rowBytes);
    }
    uint8_t* row = scratch_.data();
    CaptureRect run = {0, 0, 0, 0};
    bool inRun = false;
    for (int32_t y = 0; y < height_; ++y) {
        // One row is converted at a time because the comparison must be made in the images' byte
        // order, not the stream's.
        capture_convertRows(source + static_cast<size_t>(y) * stride, stride, order_, row,
                            static_cast<int32_t>(rowBytes), width_, 1);
        const size_t offset = static_cast<size_t>(y) * pitch;
        bool staleRow = stale.unknown != 0;
        for (int32_t i = 0; !staleRow && i < stale.count; ++i) {
            staleRow = y >= stale.rects[i].top && y < stale.rects[i].bottom;
        }
        if (staleRow) {
            memcpy(target + offset, row, rowBytes);
        }
        // An equal row closes the open rectangle. This test also guards the two scans below, which
        // have no bounds check and stop only because some pixel differs.
        if (memcmp(row, newest + offset, rowBytes) == 0) {
            if (inRun) {
                capture_addChange(found, run);
                inRun = false;
            }
            continue;
        }
        // The first and last pixel that differ bound the row's change.
        const uint32_t* a = reinterpret_cast<const uint32_t*>(row);
        const uint32_t* b = reinterpret_cast<const uint32_t*>(newest + offset);
        int32_t left = 0;
        while (a[left] == b[left]) {
            ++left;
        }
        // Exclusive, like the rectangles' right edge: pixels 100 to 199 give left 100 and right
        // 200, a copy of 400 bytes.
        int32_t right = width_;
        while (a[right - 1] == b[right - 1]) {
            --right;
        }
        if (!staleRow) {
            memcpy(target + offset + static_cast<size_t>(left) * 4,
                   row + static_cast<size_t>(left) * 4, static_cast<size_t>(right - left) * 4);
        }
        // Neighbouring changed rows merge into their bounding box: row 10 with 100 to 200 and row
        // 11 with 50 to 150 become left 50, top 10, right 200, bottom 12.
        if (inRun) {
            run.left = std::min(run.left, left);
            run.right = std::max(run.right, right);
            run.bottom = y + 1;
        } else {
            run = CaptureRect{left, y, right, y + 1};
            inRun = true;
        }
    }
    // A change that reaches the last row has no equal row after it to close it.
    if (inRun) {
        capture_addChange(found, run);
    }
}

void PipeWireStream::onNodeRemoved(uint32_t id)
{
    // The registry announces the removal of any object, so other ids are ignored.
    if (id == node_) {
        onEnded("the desktop ended the stream (sharing was stopped, or the monitor changed)",
                false);
    }
}

void PipeWireStream::onEnded(const std::string& why, bool sizeChanged)
{
    {
        std::lock_guard<std::mutex> guard(lostLock_);
        if (!lost_.empty()) {
            return;
        }
        lost_ = why;
        lostSize_ = sizeChanged;
    }
    wakeFirstFrameWait();
    wake();
    if (pw_ != nullptr && pw_->loop != nullptr) {
        pw_thread_loop_signal(pw_->loop, false);
    }
}
