// latency_scene_wayland: the latency benchmark's scenes (latency_scene) as a
// fullscreen Wayland client, for a 1920 x 1080 monitor of a Wayland desktop.
//
//   latency_scene_wayland --scene quiet|typing|video|still [--seconds N]
//
// It connects to $WAYLAND_DISPLAY, shows the scenes' desktop (see
// latency_marks.h) in a fullscreen xdg-shell window drawn into wl_shm
// buffers, prints "ready" once the compositor has shown it, and waits for
// SIGUSR1.  Then it runs the scene for N seconds (default 20), printing
// "mark SEQ NS" for each marker, where NS is the CLOCK_MONOTONIC time in
// nanoseconds once the compositor has processed the commit that shows it
// (after a round trip).  It prints "done" and keeps its window on the screen
// until SIGTERM or SIGINT.
//
// When the compositor offers wp_presentation it also prints "presented SEQ
// NS" once the frame that holds marker SEQ went to the monitor (the
// compositor's CLOCK_MONOTONIC time of it): the part of a marker's delay
// that is the compositor's frame clock.  The probe reads only the "mark"
// lines.
//
// The buffers are used the way a toolkit uses them: several of them, a
// buffer is drawn into only after the compositor released it, and each
// commit damages only what changed (wl_surface_damage_buffer), so that the
// compositor, and a screen cast of it, see the damage an application causes.
// A buffer taken up again first gets the rectangles committed since it was
// last shown, copied from the buffer shown last.
//
// One difference from latency_scene: a video frame (the area with its
// marker) is one commit, since a Wayland surface changes atomically.
#include "bench/latency/latency_marks.h"
#include "common/vl_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

constexpr int SCENE_BUFFER_COUNT = 3;
// A buffer's list of rectangles to bring over before it is drawn into again
// collapses into their bounding box beyond this many.
constexpr size_t SCENE_MAX_STALE_RECTS = 32;

struct SceneOptions {
    LatencyScene scene = LATENCY_NONE;
    int seconds = 20;
};

struct SceneBuffer {
    wl_buffer* buffer = nullptr;
    uint32_t* pixels = nullptr;      // LATENCY_SCREEN_W x LATENCY_SCREEN_H, XRGB8888
    bool busy = false;               // attached and not released by the compositor yet
    std::vector<LatencyRect> stale;  // changed on screen since this buffer was shown
};

struct Client {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wp_presentation* presentation = nullptr;  // null when the compositor lacks it
    bool presentationMonotonic = false;       // its clock is CLOCK_MONOTONIC
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    SceneBuffer buffers[SCENE_BUFFER_COUNT];
    SceneBuffer* shown = nullptr;  // the buffer committed last
    int signalFd = -1;
    bool configured = false;
    int configuredW = 0;
    int configuredH = 0;
    bool frameDone = false;
    bool startAsked = false;
    bool stopAsked = false;
    bool failed = false;
};

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void readSignals(Client* c)
{
    signalfd_siginfo info;
    while (read(c->signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1)
            c->startAsked = true;
        else
            c->stopAsked = true;
    }
}

// Handles what the compositor sends and the signals that arrive, until the
// time given (CLOCK_MONOTONIC ns) or until something arrived, whichever is
// first.  Waiting this way keeps answering the compositor's pings and sees
// buffer releases while a scene sleeps.
void pumpEvents(Client* c, int64_t until)
{
    while (wl_display_prepare_read(c->display) != 0) {
        if (wl_display_dispatch_pending(c->display) < 0) {
            c->failed = true;
            return;
        }
    }
    if (wl_display_flush(c->display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(c->display);
        c->failed = true;
        return;
    }
    int64_t left = until - monotonicNs();
    if (left < 0)
        left = 0;
    const timespec timeout = {static_cast<time_t>(left / 1000000000),
                              static_cast<long>(left % 1000000000)};
    pollfd fds[2] = {{wl_display_get_fd(c->display), POLLIN, 0}, {c->signalFd, POLLIN, 0}};
    const int ready = ppoll(fds, 2, &timeout, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        if (wl_display_read_events(c->display) < 0)
            c->failed = true;
    } else {
        wl_display_cancel_read(c->display);
    }
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0)
        c->failed = true;
    if (wl_display_dispatch_pending(c->display) < 0)
        c->failed = true;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0)
        readSignals(c);
}

// Sleeps until the time given, serving the connection meanwhile; returns
// early on a stop request or a lost connection.
void waitUntil(Client* c, int64_t when)
{
    while (!c->stopAsked && !c->failed && monotonicNs() < when)
        pumpEvents(c, when);
}

void onBufferRelease(void* data, wl_buffer*) { static_cast<SceneBuffer*>(data)->busy = false; }

const wl_buffer_listener bufferListener = {onBufferRelease};

void onFrameDone(void* data, wl_callback* callback, uint32_t)
{
    static_cast<Client*>(data)->frameDone = true;
    wl_callback_destroy(callback);
}

const wl_callback_listener frameListener = {onFrameDone};

void onPing(void*, xdg_wm_base* wmBase, uint32_t serial) { xdg_wm_base_pong(wmBase, serial); }

const xdg_wm_base_listener wmBaseListener = {onPing};

void onSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial)
{
    xdg_surface_ack_configure(surface, serial);
    static_cast<Client*>(data)->configured = true;
}

const xdg_surface_listener xdgSurfaceListener = {onSurfaceConfigure};

void onToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*)
{
    Client* c = static_cast<Client*>(data);
    c->configuredW = width;
    c->configuredH = height;
}

void onToplevelClose(void* data, xdg_toplevel*) { static_cast<Client*>(data)->stopAsked = true; }

void onToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}

void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}

const xdg_toplevel_listener toplevelListener = {onToplevelConfigure, onToplevelClose,
                                                onToplevelBounds, onToplevelCapabilities};

void onPresentationClock(void* data, wp_presentation*, uint32_t clockId)
{
    static_cast<Client*>(data)->presentationMonotonic = clockId == CLOCK_MONOTONIC;
}

const wp_presentation_listener presentationListener = {onPresentationClock};

// The marker whose commit a presentation feedback follows.
struct MarkFeedback {
    uint32_t seq;
};

void onFeedbackSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}

void onFeedbackPresented(void* data, struct wp_presentation_feedback* feedback, uint32_t secHi,
                         uint32_t secLo, uint32_t nsec, uint32_t, uint32_t, uint32_t, uint32_t)
{
    MarkFeedback* mark = static_cast<MarkFeedback*>(data);
    const int64_t ns =
        static_cast<int64_t>((static_cast<uint64_t>(secHi) << 32) | secLo) * 1000000000 + nsec;
    vl_log("presented %u %lld\n", mark->seq, static_cast<long long>(ns));
    delete mark;
    wp_presentation_feedback_destroy(feedback);
}

void onFeedbackDiscarded(void* data, struct wp_presentation_feedback* feedback)
{
    delete static_cast<MarkFeedback*>(data);
    wp_presentation_feedback_destroy(feedback);
}

const wp_presentation_feedback_listener feedbackListener = {
    onFeedbackSyncOutput, onFeedbackPresented, onFeedbackDiscarded};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version)
{
    Client* c = static_cast<Client*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && version >= 4) {
        // Version 4 brings wl_surface.damage_buffer.
        c->compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        c->wmBase =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(c->wmBase, &wmBaseListener, c);
    } else if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
        c->presentation = static_cast<wp_presentation*>(
            wl_registry_bind(registry, name, &wp_presentation_interface, 1));
        wp_presentation_add_listener(c->presentation, &presentationListener, c);
    }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

void fillRect(uint32_t* pixels, const LatencyRect& r, uint32_t rgb)
{
    for (int y = r.y; y < r.y + r.h; ++y) {
        uint32_t* row = pixels + static_cast<size_t>(y) * LATENCY_SCREEN_W;
        for (int x = r.x; x < r.x + r.w; ++x)
            row[x] = 0xFF000000u | rgb;
    }
}

void copyRect(uint32_t* dst, const uint32_t* src, const LatencyRect& r)
{
    for (int y = r.y; y < r.y + r.h; ++y) {
        const size_t at = static_cast<size_t>(y) * LATENCY_SCREEN_W + r.x;
        std::memcpy(dst + at, src + at, static_cast<size_t>(r.w) * 4);
    }
}

LatencyRect boundingBox(const std::vector<LatencyRect>& rects)
{
    int x0 = rects[0].x, y0 = rects[0].y, x1 = rects[0].x + rects[0].w,
        y1 = rects[0].y + rects[0].h;
    for (const LatencyRect& r : rects) {
        x0 = r.x < x0 ? r.x : x0;
        y0 = r.y < y0 ? r.y : y0;
        x1 = r.x + r.w > x1 ? r.x + r.w : x1;
        y1 = r.y + r.h > y1 ? r.y + r.h : y1;
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Makes the buffers in one shared memory pool, each showing the desktop.
bool makeBuffers(Client* c)
{
    const int stride = LATENCY_SCREEN_W * 4;
    const size_t size = static_cast<size_t>(stride) * LATENCY_SCREEN_H;
    const int fd = memfd_create("latency-scene", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size * SCENE_BUFFER_COUNT)) != 0) {
        vl_log("latency_scene_wayland: cannot make the shared memory: %s\n", std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    void* memory =
        mmap(nullptr, size * SCENE_BUFFER_COUNT, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        vl_log("latency_scene_wayland: cannot map the shared memory: %s\n", std::strerror(errno));
        close(fd);
        return false;
    }
    wl_shm_pool* pool =
        wl_shm_create_pool(c->shm, fd, static_cast<int32_t>(size * SCENE_BUFFER_COUNT));
    close(fd);
    uint32_t* desktop = static_cast<uint32_t*>(memory);
    for (int y = 0; y < LATENCY_SCREEN_H; ++y)
        for (int x = 0; x < LATENCY_SCREEN_W; ++x)
            desktop[static_cast<size_t>(y) * LATENCY_SCREEN_W + x] = 0xFF000000u |
                                                                     latency_wallpaper(x, y);
    fillRect(desktop, LATENCY_TERMINAL, LATENCY_TERMINAL_COLOUR);
    for (int i = 0; i < SCENE_BUFFER_COUNT; ++i) {
        SceneBuffer& b = c->buffers[i];
        b.pixels = desktop + size / 4 * i;
        if (i > 0)
            std::memcpy(b.pixels, desktop, size);
        b.buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(size * i), LATENCY_SCREEN_W,
                                             LATENCY_SCREEN_H, stride, WL_SHM_FORMAT_XRGB8888);
        wl_buffer_add_listener(b.buffer, &bufferListener, &b);
    }
    wl_shm_pool_destroy(pool);
    return true;
}

// A buffer the compositor does not hold, preferably the one shown last
// (nothing to bring over then); waits for a release when all are held.
SceneBuffer* freeBuffer(Client* c)
{
    for (;;) {
        if (c->shown != nullptr && !c->shown->busy)
            return c->shown;
        for (SceneBuffer& b : c->buffers)
            if (!b.busy)
                return &b;
        if (c->stopAsked || c->failed)
            return nullptr;
        pumpEvents(c, monotonicNs() + 100000000);
    }
}

// Draws one change into a free buffer, commits it with the damage given and
// returns once the compositor has processed the commit.  paint draws into
// the buffer's pixels; damage covers everything it draws; seq is the marker
// the change shows.
template <typename Paint>
bool present(Client* c, const LatencyRect& damage, uint32_t seq, Paint paint)
{
    SceneBuffer* b = freeBuffer(c);
    if (b == nullptr)
        return false;
    if (b != c->shown && c->shown != nullptr) {
        for (const LatencyRect& r : b->stale)
            copyRect(b->pixels, c->shown->pixels, r);
    }
    b->stale.clear();
    paint(b->pixels);
    for (SceneBuffer& other : c->buffers) {
        if (&other == b)
            continue;
        other.stale.push_back(damage);
        if (other.stale.size() > SCENE_MAX_STALE_RECTS) {
            const LatencyRect box = boundingBox(other.stale);
            other.stale.assign(1, box);
        }
    }
    wl_surface_attach(c->surface, b->buffer, 0, 0);
    wl_surface_damage_buffer(c->surface, damage.x, damage.y, damage.w, damage.h);
    if (c->presentation != nullptr && c->presentationMonotonic) {
        struct wp_presentation_feedback* feedback =
            wp_presentation_feedback(c->presentation, c->surface);
        wp_presentation_feedback_add_listener(feedback, &feedbackListener, new MarkFeedback{seq});
    }
    wl_surface_commit(c->surface);
    b->busy = true;
    c->shown = b;
    if (wl_display_roundtrip(c->display) < 0) {
        c->failed = true;
        return false;
    }
    return true;
}

bool drawMark(Client* c, const LatencyRect& r, uint32_t seq)
{
    if (!present(c, r, seq,
                 [&](uint32_t* pixels) { fillRect(pixels, r, latency_markColour(seq)); }))
        return false;
    vl_log("mark %u %lld\n", seq, static_cast<long long>(monotonicNs()));
    return true;
}

// A frame of the video area (latency_videoPixel), opaque, as latency_scene
// draws it.
void renderVideoFrame(uint32_t frame, std::vector<uint32_t>* pixels)
{
    const LatencyRect& a = LATENCY_VIDEO_AREA;
    pixels->resize(static_cast<size_t>(a.w) * a.h);
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x)
            (*pixels)[static_cast<size_t>(y) * a.w + x] = 0xFF000000u |
                                                          latency_videoPixel(x, y, frame);
}

bool drawVideoFrame(Client* c, const std::vector<uint32_t>& frame, uint32_t seq)
{
    const LatencyRect& a = LATENCY_VIDEO_AREA;
    const bool ok = present(c, a, seq, [&](uint32_t* pixels) {
        for (int y = 0; y < a.h; ++y)
            std::memcpy(pixels + static_cast<size_t>(a.y + y) * LATENCY_SCREEN_W + a.x,
                        frame.data() + static_cast<size_t>(y) * a.w, static_cast<size_t>(a.w) * 4);
        fillRect(pixels, LATENCY_VIDEO_MARK, latency_videoMarkColour(seq));
    });
    if (ok)
        vl_log("mark %u %lld\n", seq, static_cast<long long>(monotonicNs()));
    return ok;
}

bool openWindow(Client* c)
{
    c->display = wl_display_connect(nullptr);
    if (c->display == nullptr) {
        vl_log("latency_scene_wayland: cannot connect to the Wayland display\n");
        return false;
    }
    wl_registry* registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(registry, &registryListener, c);
    wl_display_roundtrip(c->display);
    if (c->compositor == nullptr || c->shm == nullptr || c->wmBase == nullptr) {
        vl_log(
            "latency_scene_wayland: the compositor lacks wl_compositor 4, wl_shm or xdg_wm_base\n");
        return false;
    }
    c->surface = wl_compositor_create_surface(c->compositor);
    c->xdgSurface = xdg_wm_base_get_xdg_surface(c->wmBase, c->surface);
    xdg_surface_add_listener(c->xdgSurface, &xdgSurfaceListener, c);
    c->toplevel = xdg_surface_get_toplevel(c->xdgSurface);
    xdg_toplevel_add_listener(c->toplevel, &toplevelListener, c);
    xdg_toplevel_set_title(c->toplevel, "latency scene");
    xdg_toplevel_set_fullscreen(c->toplevel, nullptr);
    wl_surface_commit(c->surface);
    while (!c->configured && !c->failed && !c->stopAsked)
        pumpEvents(c, monotonicNs() + 1000000000);
    if (!c->configured)
        return false;
    // 0 x 0 leaves the size to the client.
    if ((c->configuredW != 0 || c->configuredH != 0) &&
        (c->configuredW != LATENCY_SCREEN_W || c->configuredH != LATENCY_SCREEN_H)) {
        vl_log("latency_scene_wayland: expected a fullscreen window of 1920x1080, not %dx%d\n",
               c->configuredW, c->configuredH);
        return false;
    }
    if (!makeBuffers(c))
        return false;
    // The whole desktop once, and "ready" when the compositor has shown it.
    wl_callback* frame = wl_surface_frame(c->surface);
    wl_callback_add_listener(frame, &frameListener, c);
    wl_surface_attach(c->surface, c->buffers[0].buffer, 0, 0);
    wl_surface_damage_buffer(c->surface, 0, 0, LATENCY_SCREEN_W, LATENCY_SCREEN_H);
    wl_surface_commit(c->surface);
    c->buffers[0].busy = true;
    c->shown = &c->buffers[0];
    while (!c->frameDone && !c->failed && !c->stopAsked)
        pumpEvents(c, monotonicNs() + 1000000000);
    return c->frameDone;
}

void runScene(Client* c, const SceneOptions& options)
{
    const int64_t start = monotonicNs();
    const int64_t end = start + static_cast<int64_t>(options.seconds) * 1000000000;
    const int64_t periodNs = latency_scenePeriodNs(options.scene);
    if (periodNs == 0) {
        waitUntil(c, end);
        return;
    }
    std::vector<uint32_t> frame;
    for (uint32_t seq = 0;; ++seq) {
        const int64_t due = start + static_cast<int64_t>(seq) * periodNs;
        if (due >= end || c->stopAsked || c->failed)
            return;
        if (options.scene == LATENCY_VIDEO)
            renderVideoFrame(seq, &frame);
        waitUntil(c, due);
        bool ok = false;
        switch (options.scene) {
        case LATENCY_QUIET:
            ok = drawMark(c, LATENCY_QUIET_MARK, seq);
            break;
        case LATENCY_TYPING:
            ok = drawMark(c, latency_typingCell(seq), seq);
            break;
        default:
            ok = drawVideoFrame(c, frame, seq);
            break;
        }
        if (!ok)
            return;
    }
}

bool parseOptions(int argc, char** argv, SceneOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return false;
        ++i;
        if (std::strcmp(arg, "--scene") == 0)
            options->scene = latency_sceneByName(value);
        else if (std::strcmp(arg, "--seconds") == 0)
            options->seconds = std::atoi(value);
        else
            return false;
    }
    // The full-screen video is drawn on X only.
    return options->scene != LATENCY_NONE && options->scene != LATENCY_FULL_VIDEO &&
           options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    SceneOptions options;
    if (!parseOptions(argc, argv, &options)) {
        vl_log("usage: latency_scene_wayland --scene quiet|typing|video|still [--seconds N]\n");
        return 2;
    }
    // The signals arrive through a descriptor, read where the program waits,
    // so none of them interrupts drawing.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    Client client;
    client.signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (client.signalFd < 0) {
        vl_log("latency_scene_wayland: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    if (!openWindow(&client))
        return 1;
    vl_log("ready\n");
    while (!client.startAsked && !client.stopAsked && !client.failed)
        pumpEvents(&client, monotonicNs() + 1000000000);
    if (client.startAsked && !client.stopAsked) {
        runScene(&client, options);
        if (!client.failed)
            vl_log("done\n");
        while (!client.stopAsked && !client.failed)
            pumpEvents(&client, monotonicNs() + 1000000000);
    }
    const bool failed = client.failed;
    if (failed)
        vl_log("latency_scene_wayland: the connection to the compositor failed\n");
    wl_display_disconnect(client.display);
    return failed ? 1 : 0;
}
