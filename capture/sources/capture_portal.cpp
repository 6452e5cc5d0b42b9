// The screen of a Wayland desktop, shared through the ScreenCast portal and
// received from PipeWire.
//
// Steps (each failure shows its status text in capture_init): open begins
// the portal conversation, which the service loop then carries on through
// openWait/openStep (the user may see the desktop's picker); the screen
// size is the size agreed with the PipeWire stream; the reader makes the
// frame images the PipeWire thread fills; the image is the newest frame,
// pinned by each read.  The permission the user gave is kept as a restore
// token in the user's state folder, so that the next start shares the same
// monitor without asking.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "capture/capture_source.h"
#include "capture/sources/pipewire_stream.h"
#include "capture/sources/portal_session.h"
#include "common/vl_log.h"
#include "common/vl_user_files.h"

namespace {

// How long the stream may take to agree a format once linked.
constexpr int32_t PORTAL_FORMAT_WAIT_MS = 5000;
constexpr size_t TOKEN_MAX = 256;

struct PortalScreen {
    PortalSession session;
    PortalGrant grant;
    std::string tokenPath;
    std::string token;     // the stored permission sent with this conversation
    bool opening = false;  // the conversation goes on
    bool askedAgain = false;
    PipeWireStream stream;
    const uint8_t* pinned = nullptr;
    std::string description;
};

void writeCause(char* cause, const std::string& text)
{
    snprintf(cause, CAPTURE_CAUSE_SIZE, "%s", text.c_str());
}

// A token is what the portal gave: short printable text.  Anything else in
// the file is not sent.
bool tokenLooksValid(const std::string& token)
{
    if (token.empty() || token.size() > TOKEN_MAX) {
        return false;
    }
    for (const char c : token) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

std::string readToken(const std::string& path)
{
    // Only a plain file is read: a link or a pipe planted at the name is not
    // the permission this program kept.
    std::string token;
    if (!vl_readUserFile(path, TOKEN_MAX + 2, &token)) {
        // (EPERM: a folder link of another user, refused in its own line.)
        if (errno != ENOENT && errno != EPERM) {
            vl_log("capture: %s is not a plain file, asking again\n", path.c_str());
        }
        return "";
    }
    token = token.substr(0, token.find('\n'));
    if (token.empty()) {
        return "";
    }
    if (!tokenLooksValid(token)) {
        vl_log("capture: %s holds no usable screen-sharing permission, asking again\n",
               path.c_str());
        return "";
    }
    return token;
}

// Writes the token readable by the user alone, replacing the old file in one
// step without following a link planted at either name.
void saveToken(const std::string& path, const std::string& token)
{
    const std::string error = vl_writeUserFile(path, token + "\n");
    if (!error.empty()) {
        vl_log("capture: the screen-sharing permission is not kept: %s\n", error.c_str());
    }
}

void* portal_open(const CaptureSourceSpec* /*sourceSpec*/, char* cause)
{
    PortalScreen* screen = new (std::nothrow) PortalScreen;
    if (screen == nullptr) {
        writeCause(cause, "ScreenCast portal: out of memory");
        return nullptr;
    }
    screen->tokenPath = capture_portalTokenPath();
    screen->token = screen->tokenPath.empty() ? "" : readToken(screen->tokenPath);
    std::string why;
    if (screen->session.begin(screen->token, &why) != PORTAL_PENDING) {
        writeCause(cause, "ScreenCast portal: " + why);
        delete screen;
        return nullptr;
    }
    screen->opening = true;
    return screen;
}

PortalScreen* portal(void* screen) { return static_cast<PortalScreen*>(screen); }

int32_t portal_openWait(void* screen)
{
    PortalScreen* s = portal(screen);
    return s->opening ? s->session.waitFd() : -1;
}

int32_t portal_openStep(void* screen, char* cause)
{
    PortalScreen* s = portal(screen);
    std::string why;
    const int32_t result = s->session.advance(&s->grant, &why);
    if (result == PORTAL_PENDING) {
        return 1;
    }
    if (result == PORTAL_TOKEN_REFUSED && !s->askedAgain) {
        // The stored permission no longer holds: forget it and ask the user,
        // once.
        vl_log("capture: the portal refused the stored screen-sharing permission (%s); asking "
               "again\n",
               why.c_str());
        unlink(s->tokenPath.c_str());
        s->token.clear();
        s->askedAgain = true;
        if (s->session.begin("", &why) == PORTAL_PENDING) {
            return 1;
        }
    }
    s->opening = false;
    if (result != PORTAL_OK) {
        writeCause(cause, "ScreenCast portal: " + why);
        return 0;
    }
    // A token is good for one start: keep the new one, or none.
    if (!s->tokenPath.empty()) {
        if (!s->grant.restoreToken.empty() && tokenLooksValid(s->grant.restoreToken)) {
            saveToken(s->tokenPath, s->grant.restoreToken);
        } else if (!s->token.empty()) {
            unlink(s->tokenPath.c_str());
        }
    }
    return 1;
}

int32_t portal_getScreenSize(void* screen, int32_t* width, int32_t* height, char* cause)
{
    PortalScreen* s = portal(screen);
    std::string why;
    const int fd = s->grant.pipewireFd;
    s->grant.pipewireFd = -1;  // the stream owns it now
    if (!s->stream.connect(fd, s->grant.node, PORTAL_FORMAT_WAIT_MS, &why)) {
        writeCause(cause, why);
        return 0;
    }
    *width = s->stream.width();
    *height = s->stream.height();
    return 1;
}

int32_t portal_createReader(void* screen, char* cause)
{
    std::string why;
    if (!portal(screen)->stream.startFrames(&why)) {
        writeCause(cause, why);
        return 0;
    }
    return 1;
}

int32_t portal_createImage(void* screen, int32_t width, int32_t height, char* cause)
{
    // The image is the newest frame of the stream; it has the stream's size.
    PortalScreen* s = portal(screen);
    if (width != s->stream.width() || height != s->stream.height()) {
        writeCause(cause, "ScreenCast portal: the image size differs from the stream's");
        return 0;
    }
    return 1;
}

int32_t portal_read(void* screen)
{
    PortalScreen* s = portal(screen);
    s->pinned = s->stream.frames().pinNewest();
    return s->pinned != nullptr ? 1 : 0;
}

int32_t portal_lock(void* screen, const uint8_t** base, int32_t* pitch)
{
    PortalScreen* s = portal(screen);
    if (s->pinned == nullptr) {
        return 0;
    }
    *base = s->pinned;
    *pitch = s->stream.frames().pitch();
    return 1;
}

void portal_unlock(void*) {}

void portal_releaseImage(void* screen) { portal(screen)->pinned = nullptr; }

void portal_releaseReader(void*) {}

void portal_close(void* screen)
{
    PortalScreen* s = portal(screen);
    s->stream.stop();
    s->session.close();
    if (s->grant.pipewireFd >= 0) {
        close(s->grant.pipewireFd);
    }
    delete s;
}

const char* portal_describe(void* screen)
{
    PortalScreen* s = portal(screen);
    s->description = "ScreenCast portal, " + s->stream.describe();
    return s->description.c_str();
}

int32_t portal_changeFd(void* screen) { return portal(screen)->stream.eventFd(); }

void portal_takeChanges(void* screen, CaptureChanges* changes)
{
    PortalScreen* s = portal(screen);
    s->stream.drain();
    s->stream.frames().takeChanges(changes);
}

const char* portal_lost(void* screen, char* cause)
{
    bool sizeChanged = false;
    const std::string why = portal(screen)->stream.lostCause(&sizeChanged);
    if (why.empty()) {
        return nullptr;
    }
    writeCause(cause, "ScreenCast portal: " + why);
    // A new screen size is a new display mode; an ended stream is a lost
    // device.
    return sizeChanged ? "Unable to Get Adapter Display Mode" : "Unable to Create Device";
}

}  // namespace

std::string capture_portalTokenPath()
{
    return vl_userFilePath(getenv("XDG_STATE_HOME"), getenv("HOME"), ".local/state",
                           "screencast-permission");
}

const CaptureSourceOps capturePortalSource = {
    .name = "portal",
    .open = portal_open,
    .getScreenSize = portal_getScreenSize,
    .createReader = portal_createReader,
    .createImage = portal_createImage,
    .read = portal_read,
    .lock = portal_lock,
    .unlock = portal_unlock,
    .releaseImage = portal_releaseImage,
    .releaseReader = portal_releaseReader,
    .close = portal_close,
    .describe = portal_describe,
    .changeFd = portal_changeFd,
    .takeChanges = portal_takeChanges,
    .lost = portal_lost,
    .asksUser = 1,
    // No pointer entry: the compositor draws the pointer into the frames.
    .openWait = portal_openWait,
    .openStep = portal_openStep,
};
