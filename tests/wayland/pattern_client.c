// A Wayland client for tests: one fullscreen window showing the pattern of
// tests/wayland/pattern.h at exactly the size the compositor configured.
// SIGUSR1 switches to the next variant.  After the compositor has shown a
// frame (its frame callback came) the client prints "ready W H variant" on
// standard output, so that a test can wait for it.
//
// usage: vltest_pattern_client [W H]   (the size used when the compositor
// leaves the choice to the client)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "tests/wayland/pattern.h"
#include "xdg-shell-client-protocol.h"

// A single thread waits on two descriptors, the display connection and a pipe fed by the signal
// handler. Once the globals are bound and the window is requested, the first configure leads to
// draw, which fills a new buffer, asks for a frame callback and commits. onFrameDone reports that
// frame and draws again if the variant or size has moved on meanwhile. pFrame is non-null while a
// frame is pending, which keeps it to one at a time. The listeners receive this struct as their
// user data, and setting closed ends the main loop.
struct Client {
    struct wl_display* pDisplay;
    struct wl_compositor* pCompositor;
    struct wl_shm* pShm;
    struct xdg_wm_base* pWmBase;
    struct wl_surface* pSurface;
    struct xdg_surface* pXdgSurface;
    struct xdg_toplevel* pToplevel;
    struct wl_buffer* pBuffer;
    struct wl_callback* pFrame;
    int bufferWidth;
    int bufferHeight;
    int configuredWidth;
    int configuredHeight;
    int fallbackWidth;
    int fallbackHeight;
    int configured;
    int variant;
    int shownVariant;
    int closed;
};

// Read end first, write end second. It is global because a signal handler gets no user data.
static int signalPipe[2] = {-1, -1};

static void onSignal(int signalNumber)
{
    // write may change errno, and the interrupted code may be about to read its own value, as the
    // main loop does after flush and poll.
    const int saved = errno;
    const char byte = (char)signalNumber;
    if (write(signalPipe[1], &byte, 1) < 0) {
        // The pipe is full: a redraw is pending anyway.
    }
    errno = saved;
}

// Nothing waits for the release, because draw makes a new buffer for each frame and never writes
// into an old one.
static void onBufferRelease(void* data, struct wl_buffer* pBuffer)
{
    (void)data;
    (void)pBuffer;
}

static const struct wl_buffer_listener bufferListener = {onBufferRelease};

// A wl_shm buffer of the given size filled with the pattern; NULL on failure.
static struct wl_buffer* makeBuffer(struct Client* pClient, int width, int height, int variant)
{
    // Four bytes per pixel without padding: 640x480 gives a stride of 2560 and a size of 1228800
    // bytes.
    const int stride = width * 4;
    const size_t size = (size_t)stride * (size_t)height;
    const int fd = memfd_create("vltest-pattern", MFD_CLOEXEC);
    // A new memfd is empty; it must have its full size before the pixels are written, since
    // touching a mapping past the end of the file raises SIGBUS.
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        fprintf(stderr, "cannot make the shared memory: %s\n", strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return NULL;
    }
    uint32_t* pPixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pPixels == MAP_FAILED) {
        fprintf(stderr, "cannot map the shared memory: %s\n", strerror(errno));
        close(fd);
        return NULL;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // XRGB8888: the top byte is unused; keep it 0xff.
            pPixels[(size_t)y * (size_t)width + (size_t)x] = 0xff000000u |
                                                             vltest_patternPixel(x, y, variant);
        }
    }
    // The pixels live in the memfd, so they stay after this mapping is gone.
    munmap(pPixels, size);
    struct wl_shm_pool* pPool = wl_shm_create_pool(pClient->pShm, fd, (int32_t)size);
    struct wl_buffer* pBuffer =
        wl_shm_pool_create_buffer(pPool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicates the descriptor when it
    // queues the request, so both can be let go here.
    wl_shm_pool_destroy(pPool);
    close(fd);
    wl_buffer_add_listener(pBuffer, &bufferListener, pClient);
    return pBuffer;
}

// Declared early because onFrameDone calls draw, while draw needs frameListener, which points to
// onFrameDone.
static void draw(struct Client* pClient);

static void onFrameDone(void* data, struct wl_callback* pCallback, uint32_t time)
{
    (void)time;
    struct Client* pClient = data;
    wl_callback_destroy(pCallback);
    // This must be cleared before the draw below, which returns at once while pFrame is set.
    pClient->pFrame = NULL;
    // shownVariant is what was committed, not what was last asked for. If a signal raises variant
    // from 1 to 2 while frame 1 is pending, this prints 1, and the redraw leads to a second line
    // with 2.
    printf("ready %d %d %d\n", pClient->bufferWidth, pClient->bufferHeight, pClient->shownVariant);
    // Standard output is fully buffered when it is a pipe, so a waiting test would not see the
    // line without the flush.
    fflush(stdout);
    // A variant or size asked for while this frame was on its way.
    if (pClient->variant != pClient->shownVariant ||
        (pClient->configuredWidth > 0 && pClient->configuredWidth != pClient->bufferWidth) ||
        (pClient->configuredHeight > 0 && pClient->configuredHeight != pClient->bufferHeight)) {
        draw(pClient);
    }
}

static const struct wl_callback_listener frameListener = {onFrameDone};

// Draws the current variant at the configured size and commits it, unless a
// frame is still on its way (its callback draws again if needed).
static void draw(struct Client* pClient)
{
    // xdg-shell forbids attaching a buffer before the first configure has been acknowledged.
    if (!pClient->configured || pClient->pFrame != NULL) {
        return;
    }
    // A configured 0 leaves that dimension to the client, so width and height fall back
    // independently.
    const int width = pClient->configuredWidth > 0 ? pClient->configuredWidth
                                                   : pClient->fallbackWidth;
    const int height = pClient->configuredHeight > 0 ? pClient->configuredHeight
                                                     : pClient->fallbackHeight;
    struct wl_buffer* pBuffer = makeBuffer(pClient, width, height, pClient->variant);
    if (pBuffer == NULL) {
        pClient->closed = 1;
        return;
    }
    // The old buffer goes only after its replacement exists; on failure above, the surface state
    // stays as it was.
    if (pClient->pBuffer != NULL) {
        wl_buffer_destroy(pClient->pBuffer);
    }
    pClient->pBuffer = pBuffer;
    pClient->bufferWidth = width;
    pClient->bufferHeight = height;
    pClient->shownVariant = pClient->variant;
    wl_surface_attach(pClient->pSurface, pBuffer, 0, 0);
    wl_surface_damage_buffer(pClient->pSurface, 0, 0, width, height);
    // The callback request is part of the pending surface state, so it has to come before the
    // commit to belong to this frame.
    pClient->pFrame = wl_surface_frame(pClient->pSurface);
    wl_callback_add_listener(pClient->pFrame, &frameListener, pClient);
    wl_surface_commit(pClient->pSurface);
}

static void onPing(void* data, struct xdg_wm_base* pWmBase, uint32_t serial)
{
    (void)data;
    xdg_wm_base_pong(pWmBase, serial);
}

static const struct xdg_wm_base_listener wmBaseListener = {onPing};

static void onSurfaceConfigure(void* data, struct xdg_surface* pXdgSurface, uint32_t serial)
{
    struct Client* pClient = data;
    // The acknowledgement must precede the commit that answers it, and draw commits. If a frame is
    // still pending, draw does nothing and onFrameDone compares the sizes later.
    xdg_surface_ack_configure(pXdgSurface, serial);
    pClient->configured = 1;
    draw(pClient);
}

static const struct xdg_surface_listener xdgSurfaceListener = {onSurfaceConfigure};

static void onToplevelConfigure(void* data, struct xdg_toplevel* pToplevel, int32_t width,
                                int32_t height, struct wl_array* pStates)
{
    (void)pToplevel;
    (void)pStates;
    struct Client* pClient = data;
    // Only stored here: the xdg_surface configure event that closes the sequence triggers the
    // drawing.
    pClient->configuredWidth = width;
    pClient->configuredHeight = height;
}

static void onToplevelClose(void* data, struct xdg_toplevel* pToplevel)
{
    (void)pToplevel;
    struct Client* pClient = data;
    pClient->closed = 1;
}

static void onToplevelBounds(void* data, struct xdg_toplevel* pToplevel, int32_t width,
                             int32_t height)
{
    (void)data;
    (void)pToplevel;
    (void)width;
    (void)height;
}

// This event and the bounds event came with later protocol versions than the 1 bound in onGlobal;
// the handlers fill the listener's slots.
static void onToplevelCapabilities(void* data, struct xdg_toplevel* pToplevel,
                                   struct wl_array* pCapabilities)
{
    (void)data;
    (void)pToplevel;
    (void)pCapabilities;
}

static const struct xdg_toplevel_listener toplevelListener = {
    onToplevelConfigure, onToplevelClose, onToplevelBounds, onToplevelCapabilities};

static void onGlobal(void* data, struct wl_registry* pRegistry, uint32_t name,
                     const char* interface, uint32_t version)
{
    (void)version;
    struct Client* pClient = data;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        // Version 4 is the first with wl_surface_damage_buffer, which draw uses.
        pClient->pCompositor = wl_registry_bind(pRegistry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        pClient->pShm = wl_registry_bind(pRegistry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        pClient->pWmBase = wl_registry_bind(pRegistry, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(pClient->pWmBase, &wmBaseListener, pClient);
    }
}

static void onGlobalRemove(void* data, struct wl_registry* pRegistry, uint32_t name)
{
    (void)data;
    (void)pRegistry;
    (void)name;
}

static const struct wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

int main(int argc, char** argv)
{
    struct Client client;
    memset(&client, 0, sizeof client);
    // The size is taken from the arguments only when both are given; a single one leaves 640x480.
    client.fallbackWidth = argc >= 3 ? atoi(argv[1]) : 640;
    client.fallbackHeight = argc >= 3 ? atoi(argv[2]) : 480;

    // The pipe must exist before the handler that writes to it is installed. Being non-blocking,
    // it can neither hang the handler when full nor the draining loop when empty.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe2");
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, NULL);

    client.pDisplay = wl_display_connect(NULL);
    if (client.pDisplay == NULL) {
        fprintf(stderr, "cannot connect to the Wayland display\n");
        return 1;
    }
    struct wl_registry* pRegistry = wl_display_get_registry(client.pDisplay);
    wl_registry_add_listener(pRegistry, &registryListener, &client);
    // The globals arrive as events; the round trip makes sure onGlobal has run for them before the
    // pointers are checked.
    wl_display_roundtrip(client.pDisplay);
    if (client.pCompositor == NULL || client.pShm == NULL || client.pWmBase == NULL) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }

    client.pSurface = wl_compositor_create_surface(client.pCompositor);
    client.pXdgSurface = xdg_wm_base_get_xdg_surface(client.pWmBase, client.pSurface);
    xdg_surface_add_listener(client.pXdgSurface, &xdgSurfaceListener, &client);
    client.pToplevel = xdg_surface_get_toplevel(client.pXdgSurface);
    xdg_toplevel_add_listener(client.pToplevel, &toplevelListener, &client);
    xdg_toplevel_set_title(client.pToplevel, "vltest pattern");
    xdg_toplevel_set_fullscreen(client.pToplevel, NULL);
    // This commit carries no buffer: it completes the window's initial state and makes the
    // compositor send the first configure.
    wl_surface_commit(client.pSurface);

    struct pollfd fds[2];
    fds[0].fd = wl_display_get_fd(client.pDisplay);
    fds[0].events = POLLIN;
    fds[1].fd = signalPipe[0];
    fds[1].events = POLLIN;
    while (!client.closed) {
        // Preparing fails while events are still queued, so these are dispatched first. Once it
        // succeeds, each path below has to either read or cancel.
        while (wl_display_prepare_read(client.pDisplay) != 0) {
            wl_display_dispatch_pending(client.pDisplay);
        }
        // EAGAIN means the socket is full for now; the remaining requests stay queued for a later
        // flush.
        if (wl_display_flush(client.pDisplay) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(client.pDisplay);
            break;
        }
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(client.pDisplay);
            // SA_RESTART does not cover poll, so SIGUSR1 can end it early. The handler's byte is
            // in the pipe by then, and the next poll reports it.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(client.pDisplay) < 0) {
                break;
            }
        } else {
            wl_display_cancel_read(client.pDisplay);
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
        // Reading only queues the events; the listeners run here, and may set closed or draw.
        if (wl_display_dispatch_pending(client.pDisplay) < 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            char bytes[16];
            ssize_t count;
            while ((count = read(signalPipe[0], bytes, sizeof bytes)) > 0) {
                // Each byte stands for one handled signal. Three that arrive together raise
                // variant by 3 and lead to one draw; if a frame is pending, onFrameDone picks up
                // the new variant.
                client.variant += (int)count;
            }
            draw(&client);
        }
    }
    wl_display_disconnect(client.pDisplay);
    return 0;
}
