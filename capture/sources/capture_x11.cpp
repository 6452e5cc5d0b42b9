// The X display as a screen source, through xcb.  Where the display has the
// DAMAGE extension, drawing on the root window (and every window on it) is
// reported as raw rectangles, which tell the capture what to read again.
//
// The screen served is the primary RandR monitor (RandR 1.5 monitors; the
// first monitor when none is primary, or the one the caller named): its
// size is the screen size, and every read and change report is offset to its
// position on the root window.  Without RandR 1.5, or with one monitor, the
// whole root window is served.  A new size of the served area (a mode set,
// a rotation, an unplugged monitor) loses the screen; a monitor that only
// moved is followed.
//
// The served area is read into a shared-memory image with MIT-SHM; where
// that cannot be set up (a remote display, no shared memory) a plain
// GetImage is used instead.
//
// The pointer, which no image read contains, is drawn by the capture logic
// from the XFixes cursor image.  Its shape changes come as XFixes cursor
// notifications.  Its position is read at once when XInput 2 raw motion
// events say that an input device (a mouse, XTEST) moved it, and polled on
// a timer for the moves that no device makes (a warp): fast while the
// pointer moves, slowly while it stands still (capture/capture_pointer.h),
// so that a still desktop costs next to nothing.  Each change reports the
// pointer's old and new boxes.  The change descriptor is then an epoll set
// of the connection and the poll timer.
// Only root windows on a 24- or 32-bit TrueColor visual with 8-bit channels
// at red 16, green 8, blue 0, 32 bits per pixel and LSB-first image byte
// order are accepted: their ZPixmap bytes are already blue, green, red,
// fourth byte, so a grab is a plain row copy.
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capture/capture_pointer.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"

namespace {

constexpr int32_t X_MAX_MONITORS = 16;
constexpr const char* X_NEW_MODE_STATUS = "Unable to Get Adapter Display Mode";

// A RandR monitor, or the whole root window.
struct XArea {
    xcb_atom_t name;  // 0 = the whole root window
    char nameText[64];
    int32_t primary;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct XScreen {
    xcb_connection_t* conn;
    xcb_screen_t* screen;
    char name[96];   // the display name as given or from $DISPLAY
    char text[256];  // describe()
    int32_t xMode;   // the CaptureXMode asked for
    int32_t useShm;  // chosen by createReader / createImage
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
    // The served area of the root window: a monitor or the whole root.
    char monitorWanted[64];  // the monitor asked for; "" = the primary
    XArea served;
    char startLine[256];  // logged once the reader is set up
    uint8_t randrEvent;   // RandR's first event code; 0 = no RandR events
    int32_t lostAlready;
    char lostCause[CAPTURE_CAUSE_SIZE];
    // What changed since the last takeChanges (screen coordinates).
    CaptureChanges pending;
    // The pointer: its image (premultiplied ARGB), hotspot and position on
    // the root window; drawPointer 0 when it is left out.
    int32_t drawPointer;
    uint8_t xfixesEvent;   // XFixes' first event code; 0 = no shape news
    uint8_t xinputOpcode;  // XInput's major opcode; 0 = no raw motion events
    int pollTimer;         // timerfd of the position poll; -1 = none
    int32_t pollMs;        // the poll's period now
    CapturePointerPace pace;
    int watchSet;  // epoll set of the connection and pollTimer; -1 = none
    std::vector<uint32_t> cursor;
    int32_t cursorWidth;
    int32_t cursorHeight;
    int32_t hotX;
    int32_t hotY;
    int32_t pointerX;
    int32_t pointerY;
    int32_t pointerShown;  // the pointer is on this screen and has an image
};

XScreen* xOf(void* screen) { return static_cast<XScreen*>(screen); }

void x_describeUpdate(XScreen* x)
{
    if (x->served.name != 0) {
        snprintf(x->text, sizeof x->text, "X display %s monitor %s, %s", x->name,
                 x->served.nameText, x->useShm ? "MIT-SHM" : "GetImage");
    } else {
        snprintf(x->text, sizeof x->text, "X display %s, %s", x->name,
                 x->useShm ? "MIT-SHM" : "GetImage");
    }
}

// "WxH+X+Y", as xrandr writes a geometry.
std::string x_geometryText(const XArea& area)
{
    char text[64];
    snprintf(text, sizeof text, "%dx%d+%d+%d", area.width, area.height, area.x, area.y);
    return text;
}

// Reads the RandR 1.5 monitors of the screen into list.  Returns their
// number, or -1 when the display has no RandR 1.5.
int32_t x_readMonitors(XScreen* x, XArea* list, int32_t capacity)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_randr_id);
    if (ext == nullptr || !ext->present) {
        return -1;
    }
    xcb_randr_query_version_reply_t* version =
        xcb_randr_query_version_reply(x->conn, xcb_randr_query_version(x->conn, 1, 5), nullptr);
    if (version == nullptr) {
        return -1;
    }
    const bool hasMonitors = version->major_version > 1 ||
                             (version->major_version == 1 && version->minor_version >= 5);
    free(version);
    if (!hasMonitors) {
        return -1;
    }
    xcb_randr_get_monitors_reply_t* reply = xcb_randr_get_monitors_reply(
        x->conn, xcb_randr_get_monitors(x->conn, x->screen->root, 1), nullptr);
    if (reply == nullptr) {
        return -1;
    }
    // The names are atoms: ask for all of them before waiting for any.
    xcb_get_atom_name_cookie_t cookies[X_MAX_MONITORS];
    int32_t count = 0;
    xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply);
    for (; it.rem > 0 && count < capacity && count < X_MAX_MONITORS;
         xcb_randr_monitor_info_next(&it)) {
        XArea& area = list[count];
        area = XArea{};
        area.name = it.data->name;
        area.primary = it.data->primary;
        area.x = it.data->x;
        area.y = it.data->y;
        area.width = it.data->width;
        area.height = it.data->height;
        cookies[count++] = xcb_get_atom_name(x->conn, area.name);
    }
    free(reply);
    for (int32_t i = 0; i < count; ++i) {
        xcb_get_atom_name_reply_t* name = xcb_get_atom_name_reply(x->conn, cookies[i], nullptr);
        if (name != nullptr) {
            snprintf(list[i].nameText, sizeof list[i].nameText, "%.*s",
                     xcb_get_atom_name_name_length(name), xcb_get_atom_name_name(name));
            free(name);
        }
    }
    return count;
}

// "DUMMY0 1920x1080+0+0, DUMMY1 1920x1080+1920+0 (primary)".
std::string x_monitorList(const XArea* list, int32_t count)
{
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
        text += (i > 0 ? ", " : "") + std::string(list[i].nameText) + " " +
                x_geometryText(list[i]) + (list[i].primary ? " (primary)" : "");
    }
    return count > 0 ? text : "none";
}

// The whole root window as it is now (its size changes with the monitors).
int32_t x_rootArea(XScreen* x, XArea* area)
{
    *area = XArea{};
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(x->conn, xcb_get_geometry(x->conn, x->screen->root), nullptr);
    if (geometry == nullptr) {
        return 0;
    }
    area->width = geometry->width;
    area->height = geometry->height;
    free(geometry);
    return 1;
}

void* x_open(const CaptureSourceSpec* sourceSpec, char* cause)
{
    XScreen* x = new (std::nothrow) XScreen{};
    if (x == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "out of memory");
        return nullptr;
    }
    x->shmId = -1;
    x->pollTimer = -1;
    x->watchSet = -1;
    x->xMode = sourceSpec->xMode;
    x->drawPointer = sourceSpec->noPointer ? 0 : 1;
    snprintf(x->monitorWanted, sizeof x->monitorWanted, "%s",
             sourceSpec->monitorName != nullptr ? sourceSpec->monitorName : "");
    const char* name = sourceSpec->displayName;
    if (name == nullptr || name[0] == '\0') {
        name = getenv("DISPLAY");
    }
    snprintf(x->name, sizeof x->name, "\"%s\"", name != nullptr ? name : "");

    int screenNumber = 0;
    x->conn = xcb_connect(name, &screenNumber);
    const int error = xcb_connection_has_error(x->conn);
    if (error != 0) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "cannot open X display %s (xcb error %d)%s", x->name,
                 error, name == nullptr ? ", DISPLAY is not set" : "");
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
    XArea monitors[X_MAX_MONITORS];
    const int32_t count = x_readMonitors(x, monitors, X_MAX_MONITORS);
    const XArea* chosen = nullptr;
    if (x->monitorWanted[0] != '\0') {
        for (int32_t i = 0; i < count; ++i) {
            if (strcmp(monitors[i].nameText, x->monitorWanted) == 0) {
                chosen = &monitors[i];
            }
        }
        if (chosen == nullptr) {
            snprintf(cause, CAPTURE_CAUSE_SIZE, "X display %s has no monitor %s; its monitors: %s",
                     x->name, x->monitorWanted,
                     count < 0 ? "none (no RandR 1.5)" : x_monitorList(monitors, count).c_str());
            return 0;
        }
    } else if (count > 1) {
        chosen = &monitors[0];
        for (int32_t i = count - 1; i >= 0; --i) {
            if (monitors[i].primary) {
                chosen = &monitors[i];
            }
        }
    }
    if (chosen != nullptr) {
        x->served = *chosen;
        snprintf(x->startLine, sizeof x->startLine,
                 "capture: X display %s: serving monitor %s at %s%s, of %d monitors\n", x->name,
                 chosen->nameText, x_geometryText(*chosen).c_str(),
                 chosen->primary ? " (primary)" : "", count);
    } else {
        x->served = XArea{};
        x->served.width = x->screen->width_in_pixels;
        x->served.height = x->screen->height_in_pixels;
        snprintf(x->startLine, sizeof x->startLine,
                 "capture: X display %s: serving the whole screen %dx%d (%s)\n", x->name,
                 x->served.width, x->served.height,
                 count < 0    ? "no RandR 1.5 monitors"
                 : count == 1 ? "one monitor"
                              : "no monitors");
    }
    x->width = x->served.width;
    x->height = x->served.height;
    x_describeUpdate(x);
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
                    visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff &&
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
        x->conn,
        xcb_damage_query_version(x->conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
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
    return x->watchSet >= 0 ? x->watchSet : xcb_get_file_descriptor(x->conn);
}

// Adds a rectangle of the root window, moved to the served area and
// clipped to it.
void x_addRootChange(XScreen* x, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    const int32_t ox = x->served.x;
    const int32_t oy = x->served.y;
    capture_addChange(&x->pending, CaptureRect{std::max(left - ox, 0), std::max(top - oy, 0),
                                               std::min(right - ox, x->width),
                                               std::min(bottom - oy, x->height)});
}

// The pointer's box on the root window; empty when it is not shown.
CaptureRect x_pointerBox(const XScreen* x)
{
    if (!x->pointerShown) {
        return CaptureRect{};
    }
    const int32_t left = x->pointerX - x->hotX;
    const int32_t top = x->pointerY - x->hotY;
    return CaptureRect{left, top, left + x->cursorWidth, top + x->cursorHeight};
}

void x_addPointerChange(XScreen* x, const CaptureRect& before)
{
    const CaptureRect after = x_pointerBox(x);
    if (before.left == after.left && before.top == after.top && before.right == after.right &&
        before.bottom == after.bottom) {
        return;
    }
    x_addRootChange(x, before.left, before.top, before.right, before.bottom);
    x_addRootChange(x, after.left, after.top, after.right, after.bottom);
}

// Reads the cursor image and the pointer's position (a new shape).
// Returns true when the pointer moved.
bool x_readCursor(XScreen* x)
{
    const CaptureRect before = x_pointerBox(x);
    const int32_t wasX = x->pointerX;
    const int32_t wasY = x->pointerY;
    xcb_xfixes_get_cursor_image_reply_t* reply =
        xcb_xfixes_get_cursor_image_reply(x->conn, xcb_xfixes_get_cursor_image(x->conn), nullptr);
    if (reply == nullptr) {
        return false;
    }
    const int32_t pixels = reply->width * reply->height;
    if (xcb_xfixes_get_cursor_image_cursor_image_length(reply) >= pixels) {
        const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply);
        x->cursor.assign(image, image + pixels);
        x->cursorWidth = reply->width;
        x->cursorHeight = reply->height;
        x->hotX = reply->xhot;
        x->hotY = reply->yhot;
        x->pointerX = reply->x;
        x->pointerY = reply->y;
        x->pointerShown = pixels > 0 ? 1 : 0;
    }
    free(reply);
    x_addPointerChange(x, before);
    return x->pointerX != wasX || x->pointerY != wasY;
}

// Reads the pointer's position (a move).  Returns true when it moved.
bool x_readPointer(XScreen* x)
{
    const CaptureRect before = x_pointerBox(x);
    const int32_t wasX = x->pointerX;
    const int32_t wasY = x->pointerY;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(x->conn, xcb_query_pointer(x->conn, x->screen->root), nullptr);
    if (reply == nullptr) {
        return false;
    }
    x->pointerX = reply->root_x;
    x->pointerY = reply->root_y;
    // A pointer on another X screen is not on this one.
    x->pointerShown = reply->same_screen && !x->cursor.empty() ? 1 : 0;
    free(reply);
    x_addPointerChange(x, before);
    return x->pointerX != wasX || x->pointerY != wasY;
}

int64_t x_nowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sets the poll timer to `periodMs`, from now on.
void x_pollSet(XScreen* x, int32_t periodMs)
{
    itimerspec period = {};
    period.it_interval.tv_sec = periodMs / 1000;
    period.it_interval.tv_nsec = (periodMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(x->pollTimer, 0, &period, nullptr) == 0) {
        x->pollMs = periodMs;
    }
}

// The poll's period after a pass: fast while the pointer moves.  Without
// raw motion events nothing else sees a move, so the poll stays fast.
void x_pollPace(XScreen* x, int64_t nowMs)
{
    if (x->pollTimer < 0) {
        return;
    }
    const int32_t periodMs = x->xinputOpcode == 0 ? CAPTURE_POINTER_FAST_MS
                                                  : capture_pointerPacePeriod(x->pace, nowMs);
    if (periodMs != x->pollMs) {
        x_pollSet(x, periodMs);
    }
}

// Looks at the served area again after RandR news or a configure event of
// the root: a new size loses the screen, a new position is followed.
void x_checkServedArea(XScreen* x)
{
    XArea now = {};
    bool found = false;
    if (x->served.name == 0) {
        found = x_rootArea(x, &now) != 0;
    } else {
        XArea monitors[X_MAX_MONITORS];
        const int32_t count = x_readMonitors(x, monitors, X_MAX_MONITORS);
        for (int32_t i = 0; i < count; ++i) {
            if (monitors[i].name == x->served.name) {
                now = monitors[i];
                found = true;
            }
        }
    }
    const std::string was = x_geometryText(x->served);
    const char* what = x->served.name != 0 ? x->served.nameText : "screen";
    const char* kind = x->served.name != 0 ? "monitor" : "the whole";
    if (!found) {
        snprintf(x->lostCause, sizeof x->lostCause, "X display %s: %s %s %s is gone", x->name, kind,
                 what, was.c_str());
        x->lostAlready = 1;
        return;
    }
    if (now.width != x->served.width || now.height != x->served.height) {
        snprintf(x->lostCause, sizeof x->lostCause, "X display %s: %s %s changed from %s to %s",
                 x->name, kind, what, was.c_str(), x_geometryText(now).c_str());
        x->lostAlready = 1;
        return;
    }
    if (now.x != x->served.x || now.y != x->served.y) {
        vl_log("capture: X display %s: %s %s moved from %s to %s, following it\n", x->name, kind,
               what, was.c_str(), x_geometryText(now).c_str());
        x->served.x = now.x;
        x->served.y = now.y;
        x->pending.unknown = 1;
    }
}

// Takes the events that arrived (with readSocket, also from the connection;
// else only those read while waiting for a reply): damaged rectangles, RandR
// news and the root's configure events, cursor shapes and pointer moves go
// into the pending changes.  With readSocket the pointer's position is read
// when its pace says so (`ticked`: the poll timer expired; raw motion came)
// or, with readAlways, every time.  Other events and errors are dropped.
void x_pumpEvents(XScreen* x, bool readSocket, bool ticked, bool readAlways)
{
    bool areaNews = false;
    bool shapeNews = false;
    bool motion = false;
    xcb_generic_event_t* event = nullptr;
    while ((event = readSocket ? xcb_poll_for_event(x->conn)
                               : xcb_poll_for_queued_event(x->conn)) != nullptr) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == x->damageEvent && x->damage != 0) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            const xcb_rectangle_t& area = notify->area;
            x_addRootChange(x, area.x, area.y, area.x + area.width, area.y + area.height);
        } else if (x->randrEvent != 0 && (type == x->randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                          type == x->randrEvent + XCB_RANDR_NOTIFY)) {
            areaNews = true;
        } else if (type == XCB_CONFIGURE_NOTIFY &&
                   reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window ==
                       x->screen->root) {
            // Monitors defined or removed by a client (xrandr --setmonitor,
            // --delmonitor) send no RandR event, only this one.
            areaNews = true;
        } else if (x->xfixesEvent != 0 && type == x->xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
            shapeNews = true;
        } else if (type == XCB_GE_GENERIC && x->xinputOpcode != 0) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            motion = motion || (generic->extension == x->xinputOpcode &&
                                generic->event_type == XCB_INPUT_RAW_MOTION);
        }
        free(event);
    }
    if (areaNews && !x->lostAlready) {
        x_checkServedArea(x);
    }
    if (x->drawPointer && x->xfixesEvent != 0) {
        const int64_t nowMs = x_nowMs();
        // Only a pass that reads the connection (the change reports) reads
        // the position: the looks at a lost screen in between do not.
        const bool wantsRead =
            capture_pointerPaceWantsRead(&x->pace, nowMs, ticked || readAlways, motion) != 0;
        if (shapeNews) {
            capture_pointerPaceRead(&x->pace, nowMs, x_readCursor(x));
        } else if (wantsRead && readSocket) {
            capture_pointerPaceRead(&x->pace, nowMs, x_readPointer(x));
        }
        x_pollPace(x, nowMs);
    }
    if (xcb_connection_has_error(x->conn)) {
        x->pending.unknown = 1;
    }
}

void x_takeChanges(void* screen, CaptureChanges* changes)
{
    XScreen* x = xOf(screen);
    uint64_t expirations = 0;
    const bool ticked = x->pollTimer >= 0 &&
                        read(x->pollTimer, &expirations, sizeof expirations) > 0;
    // Without a poll timer nothing else reads the position.
    x_pumpEvents(x, true, ticked, x->pollTimer < 0);
    if (x->pending.unknown) {
        changes->unknown = 1;
    }
    for (int32_t i = 0; i < x->pending.count; ++i) {
        capture_addChange(changes, x->pending.rects[i]);
    }
    x->pending = CaptureChanges{};
}

const char* x_lost(void* screen, char* cause)
{
    XScreen* x = xOf(screen);
    // With DAMAGE the loop drains the connection when it becomes readable;
    // without, news is read here.
    x_pumpEvents(x, x->damage == 0, false, x->damage == 0);
    if (!x->lostAlready) {
        return nullptr;
    }
    snprintf(cause, CAPTURE_CAUSE_SIZE, "%s", x->lostCause);
    return X_NEW_MODE_STATUS;
}

int32_t x_pointer(void* screen, CapturePointer* pointer)
{
    XScreen* x = xOf(screen);
    if (!x->drawPointer || !x->pointerShown) {
        return 0;
    }
    pointer->argb = x->cursor.data();
    pointer->width = x->cursorWidth;
    pointer->height = x->cursorHeight;
    pointer->left = x->pointerX - x->hotX - x->served.x;
    pointer->top = x->pointerY - x->hotY - x->served.y;
    return 1;
}

// Asks for RandR news on the root window, so that a new mode, rotation or
// unplugged monitor is seen while serving, and for the root's own
// configure events, which are all that a monitor defined or removed by a
// client (rather than by the outputs) causes.
void x_randrSubscribe(XScreen* x)
{
    const uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(x->conn, x->screen->root, XCB_CW_EVENT_MASK, &rootEvents);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_randr_id);
    if (ext == nullptr || !ext->present) {
        return;
    }
    xcb_randr_select_input(x->conn, x->screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    x->randrEvent = ext->first_event;
}

void x_pollClose(XScreen* x)
{
    if (x->watchSet >= 0) {
        close(x->watchSet);
        x->watchSet = -1;
    }
    if (x->pollTimer >= 0) {
        close(x->pollTimer);
        x->pollTimer = -1;
    }
}

// Asks for the raw motion events of every input device (XInput 2), which
// say at once that the pointer moved.  Without them the position is polled
// fast all the time, with one line saying so.
void x_rawMotionSubscribe(XScreen* x)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version =
        ext != nullptr && ext->present
            ? xcb_input_xi_query_version_reply(x->conn, xcb_input_xi_query_version(x->conn, 2, 2),
                                               nullptr)
            : nullptr;
    if (version == nullptr || version->major_version < 2) {
        vl_log("capture: X display %s has no XInput 2, the pointer's position is read every %d "
               "ms\n",
               x->name, CAPTURE_POINTER_FAST_MS);
        free(version);
        return;
    }
    free(version);
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask = {};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    xcb_generic_error_t* error = xcb_request_check(
        x->conn, xcb_input_xi_select_events_checked(x->conn, x->screen->root, 1, &mask.head));
    if (error != nullptr) {
        vl_log("capture: X display %s refused raw motion events (error %u), the pointer's "
               "position is read every %d ms\n",
               x->name, error->error_code, CAPTURE_POINTER_FAST_MS);
        free(error);
        return;
    }
    x->xinputOpcode = ext->major_opcode;
}

// Reads the cursor and asks for its shape changes (XFixes).  Without
// XFixes no pointer is drawn.
void x_pointerSubscribe(XScreen* x)
{
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(x->conn, &xcb_xfixes_id);
    xcb_xfixes_query_version_reply_t* fixesVersion =
        fixes != nullptr && fixes->present
            ? xcb_xfixes_query_version_reply(x->conn, xcb_xfixes_query_version(x->conn, 4, 0),
                                             nullptr)
            : nullptr;
    if (fixesVersion == nullptr || fixesVersion->major_version < 2) {
        vl_log("capture: X display %s has no XFixes 2, the pointer is not drawn\n", x->name);
        free(fixesVersion);
        x->drawPointer = 0;
        return;
    }
    free(fixesVersion);
    xcb_xfixes_select_cursor_input(x->conn, x->screen->root,
                                   XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    x->xfixesEvent = fixes->first_event;
    x_rawMotionSubscribe(x);

    x_readCursor(x);
}

// The poll timer of the pointer's position and the set that the loop
// watches: the connection and the timer.  Without them (no DAMAGE, or the
// kernel refuses) the pointer moves with the other news only.
void x_pollCreate(XScreen* x)
{
    if (x->damage == 0 || x->xfixesEvent == 0) {
        return;
    }
    x->pollTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    x->watchSet = epoll_create1(EPOLL_CLOEXEC);
    // The pointer is taken as still at the start: slow, unless nothing but
    // the poll sees its moves.
    const int32_t periodMs = x->xinputOpcode != 0 ? CAPTURE_POINTER_SLOW_MS
                                                  : CAPTURE_POINTER_FAST_MS;
    itimerspec period = {};
    period.it_interval.tv_sec = periodMs / 1000;
    period.it_interval.tv_nsec = (periodMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    x->pollMs = periodMs;
    x->pace = CapturePointerPace{};
    epoll_event timerEvent = {};
    timerEvent.events = EPOLLIN;
    epoll_event connEvent = timerEvent;
    if (x->pollTimer < 0 || x->watchSet < 0 ||
        timerfd_settime(x->pollTimer, 0, &period, nullptr) != 0 ||
        epoll_ctl(x->watchSet, EPOLL_CTL_ADD, x->pollTimer, &timerEvent) != 0 ||
        epoll_ctl(x->watchSet, EPOLL_CTL_ADD, xcb_get_file_descriptor(x->conn), &connEvent) != 0) {
        vl_log("capture: no pointer poll timer (%s), the pointer moves with the other changes\n",
               strerror(errno));
        x_pollClose(x);
    }
}

int32_t x_createReader(void* screen, char* cause)
{
    XScreen* x = xOf(screen);
    if (!x_checkVisual(x, cause)) {
        return 0;
    }
    x->useShm = 0;
    vl_log("%s", x->startLine);
    x_damageCreate(x);
    x_randrSubscribe(x);
    if (x->drawPointer) {
        x_pointerSubscribe(x);
        x_pollCreate(x);
    }
    x->pending = CaptureChanges{};
    if (x->xMode == CAPTURE_X_GETIMAGE) {
        x_describeUpdate(x);
        return 1;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->conn, &xcb_shm_id);
    if (ext == nullptr || !ext->present) {
        if (x->xMode == CAPTURE_X_SHM) {
            snprintf(cause, CAPTURE_CAUSE_SIZE, "X display %s has no MIT-SHM extension", x->name);
            return 0;
        }
        vl_log("capture: X display %s has no MIT-SHM extension, reading with GetImage\n", x->name);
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
            x->conn, x->screen->root, static_cast<int16_t>(x->served.x),
            static_cast<int16_t>(x->served.y), static_cast<uint16_t>(x->width),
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
        xcb_get_image(x->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x->screen->root,
                      static_cast<int16_t>(x->served.x), static_cast<int16_t>(x->served.y),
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
            x->conn, x->screen->root, static_cast<int16_t>(x->served.x),
            static_cast<int16_t>(x->served.y + ay), static_cast<uint16_t>(x->width),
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
    xcb_get_image_cookie_t cookie = xcb_get_image(
        x->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x->screen->root, static_cast<int16_t>(x->served.x + ax),
        static_cast<int16_t>(x->served.y + ay), static_cast<uint16_t>(aw),
        static_cast<uint16_t>(ah), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x->conn, cookie, &error);
    free(error);
    if (reply == nullptr) {
        return 0;
    }
    const size_t rowBytes = static_cast<size_t>(aw) * 4;
    int32_t ok = 0;
    if (static_cast<size_t>(xcb_get_image_data_length(reply)) >=
        rowBytes * static_cast<size_t>(ah)) {
        const uint8_t* data = xcb_get_image_data(reply);
        for (int32_t row = 0; row < ah; ++row) {
            memcpy(x->heapImage + static_cast<size_t>(ay + row) * pitch +
                       static_cast<size_t>(ax) * 4,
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
    x_pollClose(xOf(screen));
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

const char* x_describe(void* screen) { return xOf(screen)->text; }

}  // namespace

const CaptureSourceOps captureX11Source = {
    .name = "x11",
    .open = x_open,
    .getScreenSize = x_getScreenSize,
    .createReader = x_createReader,
    .createImage = x_createImage,
    .read = x_read,
    .lock = x_lock,
    .unlock = x_unlock,
    .releaseImage = x_releaseImage,
    .releaseReader = x_releaseReader,
    .close = x_close,
    .describe = x_describe,
    .changeFd = x_changeFd,
    .takeChanges = x_takeChanges,
    .readArea = x_readArea,
    .lost = x_lost,
    .pointer = x_pointer,
};

int32_t capture_x11PointerPollMs(void* screen)
{
    const XScreen* x = xOf(screen);
    return x->pollTimer >= 0 ? x->pollMs : 0;
}

int32_t capture_x11MonitorKnown(const char* displayName, const char* name)
{
    CaptureSourceSpec sourceSpec = capture_x11Spec(displayName, CAPTURE_X_AUTO);
    char cause[CAPTURE_CAUSE_SIZE] = "";
    void* screen = x_open(&sourceSpec, cause);
    if (screen == nullptr) {
        return -1;
    }
    XScreen* x = xOf(screen);
    int32_t known = -1;
    if (x->screen != nullptr) {
        XArea monitors[X_MAX_MONITORS];
        const int32_t count = x_readMonitors(x, monitors, X_MAX_MONITORS);
        known = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (strcmp(monitors[i].nameText, name) == 0) {
                known = 1;
            }
        }
        if (!known) {
            vl_log("capture: X display %s has no monitor %s; its monitors: %s\n", x->name, name,
                   count < 0 ? "none (no RandR 1.5)" : x_monitorList(monitors, count).c_str());
        }
    }
    x_close(screen);
    return known;
}
