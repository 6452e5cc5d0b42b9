// The X display as a screen source, through xcb.  Where the display has the
// DAMAGE extension, drawing on the root window (and every window on it) is
// reported as raw rectangles, which tell the capture what to read again.  The whole root window is
// read into a shared-memory image with MIT-SHM; where that cannot be set up
// (a remote display, no shared memory) a plain GetImage is used instead.
// Only root windows on a 24- or 32-bit TrueColor visual with 8-bit channels
// at red 16, green 8, blue 0, 32 bits per pixel and LSB-first image byte
// order are accepted: their ZPixmap bytes are already blue, green, red,
// fourth byte, so a grab is a plain row copy.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/capture_source.h"
#include "common/vl_log.h"

namespace {

struct XScreen {
    xcb_connection_t* conn;
    xcb_screen_t* screen;
    char name[96];        // the display name as given or from $DISPLAY
    char text[160];       // describe()
    int32_t xMode;        // the CaptureXMode asked for
    int32_t useShm;       // chosen by createReader / createImage
    int32_t width;
    int32_t height;
    // MIT-SHM image.
    int shmId;
    uint8_t* shmAddr;
    xcb_shm_seg_t seg;
    // GetImage image.
    uint8_t* heapImage;
    // DAMAGE reports on the root window; damage 0 = none (changes unknown).
    xcb_damage_damage_t damage;
    uint8_t damageEvent;  // the extension's first event code
};

XScreen* xOf(void* screen)
{
    return static_cast<XScreen*>(screen);
}

void x_describeUpdate(XScreen* x)
{
    snprintf(x->text, sizeof x->text, "X display %s, %s", x->name,
             x->useShm ? "MIT-SHM" : "GetImage");
}

void* x_open(const CaptureSourceSpec* sourceSpec, char* cause)
{
    XScreen* x = new (std::nothrow) XScreen{};
    if (x == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "out of memory");
        return nullptr;
    }
    x->shmId = -1;
    x->xMode = sourceSpec->xMode;
    const char* name = sourceSpec->displayName;
    if (name == nullptr || name[0] == '\0') {
        name = getenv("DISPLAY");
    }
    snprintf(x->name, sizeof x->name, "\"%s\"", name != nullptr ? name : "");

    int screenNumber = 0;
    x->conn = xcb_connect(name, &screenNumber);
    const int error = xcb_connection_has_error(x->conn);
    if (error != 0) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "cannot open X display %s (xcb error %d)%s",
                 x->name, error, name == nullptr ? ", DISPLAY is not set" : "");
        xcb_disconnect(x->conn);
        delete x;
        return nullptr;
    }

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    x->screen = it.rem > 0 ? it.data : nullptr;
    x_describeUpdate(x);
    return x;
}

int32_t x_getScreenSize(void* screen, int32_t* width, int32_t* height, char* cause)
{
    XScreen* x = xOf(screen);
    if (x->screen == nullptr || x->screen->width_in_pixels == 0 ||
        x->screen->height_in_pixels == 0) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "X display %s has no screen with a size", x->name);
        return 0;
    }
    x->width = x->screen->width_in_pixels;
    x->height = x->screen->height_in_pixels;
    *width = x->width;
    *height = x->height;
    return 1;
}

// The root visual and its pixmap format, checked against the one layout the
// capture logic copies without conversion.
int32_t x_checkVisual(XScreen* x, char* cause)
{
    const xcb_setup_t* setup = xcb_get_setup(x->conn);
    const uint8_t depth = x->screen->root_depth;

    int32_t bitsPerPixel = 0;
    xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup);
    for (; formats.rem > 0; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            bitsPerPixel = formats.data->bits_per_pixel;
        }
    }

    const xcb_visualtype_t* visual = nullptr;
    xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(x->screen);
    for (; depths.rem > 0 && visual == nullptr; xcb_depth_next(&depths)) {
        xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data);
        for (; visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == x->screen->root_visual) {
                visual = visuals.data;
                break;
            }
        }
    }

    const bool ok = visual != nullptr && (depth == 24 || depth == 32) && bitsPerPixel == 32 &&
                    visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 &&
                    visual->blue_mask == 0x0000ff &&
                    setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (!ok) {
        snprintf(cause, CAPTURE_CAUSE_SIZE,
                 "X display %s: root visual of depth %u, %d bits per pixel, class %d, "
                 "masks %06x %06x %06x, %s first is not supported (needs 24- or 32-bit "
                 "TrueColor, 8 bits per channel)",
                 x->name, depth, bitsPerPixel, visual != nullptr ? visual->_class : -1,
                 visual != nullptr ? visual->red_mask : 0,
                 visual != nullptr ? visual->green_mask : 0,
                 visual != nullptr ? visual->blue_mask : 0,
                 setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? "LSB" : "MSB");
        return 0;
    }
    return 1;
}

// Subscribes to DAMAGE reports on the root window.  Without the extension
// the source gives no change reports and the picture is compared instead.
void x_damageCreate(XScreen* x)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_damage_id);
    if (ext == nullptr || !ext->present) {
        vl_log("capture: X display %s has no DAMAGE extension, comparing the picture instead\n",
               x->name);
        return;
    }
    xcb_damage_query_version_reply_t* version = xcb_damage_query_version_reply(
        x->conn, xcb_damage_query_version(x->conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr);
    if (version == nullptr) {
        return;
    }
    free(version);
    const xcb_damage_damage_t damage = xcb_generate_id(x->conn);
    xcb_generic_error_t* error = xcb_request_check(
        x->conn, xcb_damage_create_checked(x->conn, damage, x->screen->root,
                                           XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
    if (error != nullptr) {
        vl_log("capture: X display %s refused a DAMAGE report (error %u)\n", x->name,
               error->error_code);
        free(error);
        return;
    }
    x->damage = damage;
    x->damageEvent = static_cast<uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
}

int32_t x_changeFd(void* screen)
{
    XScreen* x = xOf(screen);
    if (x->damage == 0 || xcb_connection_has_error(x->conn)) {
        return -1;
    }
    return xcb_get_file_descriptor(x->conn);
}

// Takes the events that arrived (also those read while waiting for a reply)
// and adds the damaged rectangles.  Other events and errors are dropped.
void x_takeChanges(void* screen, CaptureChanges* changes)
{
    XScreen* x = xOf(screen);
    xcb_generic_event_t* event = nullptr;
    while ((event = xcb_poll_for_event(x->conn)) != nullptr) {
        if ((event->response_type & 0x7f) == x->damageEvent && x->damage != 0) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            const xcb_rectangle_t& area = notify->area;
            capture_addChange(changes, CaptureRect{area.x, area.y, area.x + area.width,
                                                   area.y + area.height});
        }
        free(event);
    }
    if (xcb_connection_has_error(x->conn)) {
        changes->unknown = 1;
    }
}

int32_t x_createReader(void* screen, char* cause)
{
    XScreen* x = xOf(screen);
    if (!x_checkVisual(x, cause)) {
        return 0;
    }
    x->useShm = 0;
    x_damageCreate(x);
    if (x->xMode == CAPTURE_X_GETIMAGE) {
        x_describeUpdate(x);
        return 1;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_shm_id);
    if (ext == nullptr || !ext->present) {
        if (x->xMode == CAPTURE_X_SHM) {
            snprintf(cause, CAPTURE_CAUSE_SIZE, "X display %s has no MIT-SHM extension",
                     x->name);
            return 0;
        }
        vl_log("capture: X display %s has no MIT-SHM extension, reading with GetImage\n",
               x->name);
    } else {
        x->useShm = 1;
    }
    x_describeUpdate(x);
    return 1;
}

// Frees the shared-memory image, whatever part of it was made.
void x_shmFree(XScreen* x)
{
    if (x->seg != 0) {
        xcb_shm_detach(x->conn, x->seg);
        xcb_flush(x->conn);
        x->seg = 0;
    }
    if (x->shmAddr != nullptr) {
        shmdt(x->shmAddr);
        x->shmAddr = nullptr;
    }
    if (x->shmId != -1) {
        shmctl(x->shmId, IPC_RMID, nullptr);
        x->shmId = -1;
    }
}

// Makes a segment of the image's size and has the X server attach it; the
// attach is checked at once because it fails on remote displays.  Returns
// 1, or 0 with the cause and nothing left behind.
int32_t x_shmCreate(XScreen* x, size_t bytes, char* cause)
{
    x->shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (x->shmId == -1) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "shmget of %zu bytes failed: %s", bytes,
                 strerror(errno));
        return 0;
    }
    void* addr = shmat(x->shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "shmat failed: %s", strerror(errno));
        x_shmFree(x);
        return 0;
    }
    x->shmAddr = static_cast<uint8_t*>(addr);

    const xcb_shm_seg_t seg = xcb_generate_id(x->conn);
    xcb_generic_error_t* error =
        xcb_request_check(x->conn, xcb_shm_attach_checked(x->conn, seg, x->shmId, 0));
    if (error != nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "X display %s refused the MIT-SHM attach (error %u)",
                 x->name, error->error_code);
        free(error);
        x_shmFree(x);
        return 0;
    }
    x->seg = seg;
    // Both sides are attached now; the segment goes away when both detach,
    // even if this process dies without a release.
    shmctl(x->shmId, IPC_RMID, nullptr);
    x->shmId = -1;
    return 1;
}

int32_t x_createImage(void* screen, int32_t width, int32_t height, char* cause)
{
    XScreen* x = xOf(screen);
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (x->useShm) {
        char shmCause[CAPTURE_CAUSE_SIZE] = "";
        if (x_shmCreate(x, bytes, shmCause)) {
            return 1;
        }
        if (x->xMode == CAPTURE_X_SHM) {
            snprintf(cause, CAPTURE_CAUSE_SIZE, "%s", shmCause);
            return 0;
        }
        vl_log("capture: %s, reading with GetImage\n", shmCause);
        x->useShm = 0;
        x_describeUpdate(x);
    }
    x->heapImage = capture_allocImage(width, height, x->text, cause);
    return x->heapImage != nullptr ? 1 : 0;
}

int32_t x_read(void* screen)
{
    XScreen* x = xOf(screen);
    xcb_generic_error_t* error = nullptr;
    if (x->useShm) {
        xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
            x->conn, x->screen->root, 0, 0, static_cast<uint16_t>(x->width),
            static_cast<uint16_t>(x->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, x->seg, 0);
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(x->conn, cookie, &error);
        free(error);
        if (reply == nullptr) {
            return 0;
        }
        const int32_t ok = reply->size >= static_cast<size_t>(x->width) * x->height * 4 ? 1 : 0;
        free(reply);
        return ok;
    }

    xcb_get_image_cookie_t cookie =
        xcb_get_image(x->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x->screen->root, 0, 0,
                      static_cast<uint16_t>(x->width), static_cast<uint16_t>(x->height), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x->conn, cookie, &error);
    free(error);
    if (reply == nullptr) {
        return 0;
    }
    const size_t bytes = static_cast<size_t>(x->width) * x->height * 4;
    int32_t ok = 0;
    if (static_cast<size_t>(xcb_get_image_data_length(reply)) >= bytes) {
        memcpy(x->heapImage, xcb_get_image_data(reply), bytes);
        ok = 1;
    }
    free(reply);
    return ok;
}

// Reads the rows y .. y + height of the screen (whole rows: the shared image
// is written packed, so whole rows land where the screen image has them);
// GetImage reads just the area.
int32_t x_readArea(void* screen, int32_t ax, int32_t ay, int32_t aw, int32_t ah)
{
    XScreen* x = xOf(screen);
    xcb_generic_error_t* error = nullptr;
    const size_t pitch = static_cast<size_t>(x->width) * 4;
    if (x->useShm) {
        xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
            x->conn, x->screen->root, 0, static_cast<int16_t>(ay), static_cast<uint16_t>(x->width),
            static_cast<uint16_t>(ah), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, x->seg,
            static_cast<uint32_t>(pitch * static_cast<size_t>(ay)));
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(x->conn, cookie, &error);
        free(error);
        if (reply == nullptr) {
            return 0;
        }
        const int32_t ok = reply->size >= pitch * static_cast<size_t>(ah) ? 1 : 0;
        free(reply);
        return ok;
    }
    xcb_get_image_cookie_t cookie =
        xcb_get_image(x->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x->screen->root,
                      static_cast<int16_t>(ax), static_cast<int16_t>(ay), static_cast<uint16_t>(aw),
                      static_cast<uint16_t>(ah), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x->conn, cookie, &error);
    free(error);
    if (reply == nullptr) {
        return 0;
    }
    const size_t rowBytes = static_cast<size_t>(aw) * 4;
    int32_t ok = 0;
    if (static_cast<size_t>(xcb_get_image_data_length(reply)) >= rowBytes * static_cast<size_t>(ah)) {
        const uint8_t* data = xcb_get_image_data(reply);
        for (int32_t row = 0; row < ah; ++row) {
            memcpy(x->heapImage + static_cast<size_t>(ay + row) * pitch + static_cast<size_t>(ax) * 4,
                   data + static_cast<size_t>(row) * rowBytes, rowBytes);
        }
        ok = 1;
    }
    free(reply);
    return ok;
}

int32_t x_lock(void* screen, const uint8_t** base, int32_t* pitch)
{
    XScreen* x = xOf(screen);
    *base = x->useShm ? x->shmAddr : x->heapImage;
    *pitch = x->width * 4;
    return *base != nullptr ? 1 : 0;
}

void x_unlock(void*) {}

void x_releaseImage(void* screen)
{
    XScreen* x = xOf(screen);
    x_shmFree(x);
    free(x->heapImage);
    x->heapImage = nullptr;
}

void x_releaseReader(void* screen)
{
    xOf(screen)->useShm = 0;
}

void x_close(void* screen)
{
    XScreen* x = xOf(screen);
    if (x->damage != 0 && !xcb_connection_has_error(x->conn)) {
        xcb_damage_destroy(x->conn, x->damage);
        xcb_flush(x->conn);
    }
    xcb_disconnect(x->conn);
    delete x;
}

const char* x_describe(void* screen)
{
    return xOf(screen)->text;
}

}  // namespace

const CaptureSourceOps captureX11Source = {
    "x11",          x_open,          x_getScreenSize, x_createReader,
    x_createImage,  x_read,          x_lock,          x_unlock,
    x_releaseImage, x_releaseReader, x_close,         x_describe,
    x_changeFd,     x_takeChanges,   x_readArea,      nullptr,
    0,
};
