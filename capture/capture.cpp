// The capture logic: start-up and release of the screen source, and the
// grab of the captured window into the capture buffer.  No platform calls
// here; the screen source and the timer come from outside.
#include "capture/capture.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture_frames.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"

CaptureState captureState = {};

namespace {

CaptureLostFn lostHandler = nullptr;
void* lostContext = nullptr;
CaptureOpenedFn openedHandler = nullptr;
// While an opening is pending: where its status text goes, and the
// descriptor the service loop watches for it.
CaptureStatusFn openStatus = nullptr;
int32_t openFd = -1;

int32_t capture_fail(CaptureStatusFn showStatus, const char* status, const char* cause)
{
    if (showStatus != nullptr) {
        showStatus(status);
    }
    // The cause follows the status text on the terminal too: the status
    // alone ("Unable to Create Direct3D ") does not say what to do.
    vl_logUser("capture: %s\n", cause);
    return E_FAIL;
}

}  // namespace

uint8_t* capture_allocImage(int32_t width, int32_t height, const char* owner, char* cause)
{
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    uint8_t* image = static_cast<uint8_t*>(calloc(bytes, 1));
    if (image == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "%s: cannot allocate %zu bytes for the screen image",
                 owner, bytes);
    }
    return image;
}

CaptureSourceSpec capture_x11Spec(const char* displayName, int32_t xMode)
{
    CaptureSourceSpec sourceSpec = {};
    sourceSpec.ops = &captureX11Source;
    sourceSpec.displayName = displayName;
    sourceSpec.xMode = xMode;
    return sourceSpec;
}

CaptureSourceSpec capture_x11MonitorSpec(const char* displayName, int32_t xMode,
                                         const char* monitorName, int32_t noPointer)
{
    CaptureSourceSpec sourceSpec = capture_x11Spec(displayName, xMode);
    sourceSpec.monitorName = monitorName;
    sourceSpec.noPointer = noPointer;
    return sourceSpec;
}

CaptureSourceSpec capture_syntheticSpec(int32_t width, int32_t height)
{
    CaptureSourceSpec sourceSpec = {};
    sourceSpec.ops = &captureSyntheticSource;
    sourceSpec.width = width;
    sourceSpec.height = height;
    return sourceSpec;
}

CaptureSourceSpec capture_portalSpec()
{
    CaptureSourceSpec sourceSpec = {};
    sourceSpec.ops = &capturePortalSource;
    return sourceSpec;
}

namespace {

// The steps after the screen is open: size, reader, image, timer.
int32_t capture_finishInit(CaptureStatusFn showStatus)
{
    CaptureState* state = &captureState;
    char cause[CAPTURE_CAUSE_SIZE] = "";

    int32_t width = 0;
    int32_t height = 0;
    if (!state->source->getScreenSize(state->screen, &width, &height, cause)) {
        return capture_fail(showStatus, "Unable to Get Adapter Display Mode", cause);
    }
    state->screenWidth = width;
    state->screenHeight = height;
    state->screenRect = CaptureRect{0, 0, width, height};

    if (!state->source->createReader(state->screen, cause)) {
        return capture_fail(showStatus, "Unable to Create Device", cause);
    }
    state->readerReady = 1;

    if (!state->source->createImage(state->screen, width, height, cause)) {
        return capture_fail(showStatus, "Unable to Create Surface", cause);
    }
    state->imageReady = 1;
    state->readFailing = 0;
    state->lostStatus = nullptr;
    // The first change report after a start covers everything.
    state->reportedWidth = 0;
    state->reportedHeight = 0;

    const CaptureTimer* timer = state->timer;
    if (timer != nullptr && timer->start != nullptr) {
        state->captureTimer = timer->start(timer->context, CAPTURE_TIMER_ID,
                                           CAPTURE_TIMER_PERIOD_MS, capture_onTimer, nullptr);
        if (state->captureTimer == 0) {
            vl_log("capture: the %d ms timer could not be started\n", CAPTURE_TIMER_PERIOD_MS);
            return E_FAIL;
        }
    }
    return 0;
}

void capture_stopWatchingOpen()
{
    if (openFd >= 0) {
        vl_unwatchDescriptor(openFd);
        openFd = -1;
    }
    captureState.opening = 0;
}

void capture_endOpen(int32_t result)
{
    captureState.openResult = result;
    if (openedHandler != nullptr) {
        openedHandler(result);
    }
}

// The opening's descriptor is readable: carry the opening on.
void capture_onOpenReady(int32_t fd, int16_t /*events*/, void* /*context*/)
{
    CaptureState* state = &captureState;
    if (!state->opening || state->screen == nullptr) {
        vl_unwatchDescriptor(fd);
        return;
    }
    char cause[CAPTURE_CAUSE_SIZE] = "";
    if (!state->source->openStep(state->screen, cause)) {
        capture_stopWatchingOpen();
        capture_endOpen(capture_fail(openStatus, "Unable to Create Direct3D ", cause));
        return;
    }
    const int32_t nextFd = state->source->openWait(state->screen);
    if (nextFd == openFd) {
        return;  // still waiting
    }
    vl_unwatchDescriptor(openFd);
    openFd = -1;
    if (nextFd >= 0) {
        // The source asks again (a refused permission): watch its new
        // conversation.
        if (vl_watchDescriptor(nextFd, POLLIN, capture_onOpenReady, nullptr)) {
            openFd = nextFd;
            return;
        }
        capture_stopWatchingOpen();
        capture_endOpen(capture_fail(openStatus, "Unable to Create Direct3D ",
                                     "the service loop cannot watch the screen's opening"));
        return;
    }
    state->opening = 0;
    capture_endOpen(capture_finishInit(openStatus));
}

}  // namespace

int32_t capture_init(const CaptureTimer* timer, CaptureStatusFn showStatus,
                     const CaptureSourceSpec& source)
{
    CaptureState* state = &captureState;
    char cause[CAPTURE_CAUSE_SIZE] = "";

    // The panel never starts twice without a release; if a caller does, the
    // open source and timer are released rather than lost.
    capture_release();

    state->source = source.ops != nullptr ? source.ops : &captureX11Source;
    state->timer = timer;

    state->screen = state->source->open(&source, cause);
    if (state->screen == nullptr) {
        return capture_fail(showStatus, "Unable to Create Direct3D ", cause);
    }

    const int32_t waitFd =
        state->source->openWait != nullptr ? state->source->openWait(state->screen) : -1;
    if (waitFd >= 0) {
        if (!vl_watchDescriptor(waitFd, POLLIN, capture_onOpenReady, nullptr)) {
            return capture_fail(showStatus, "Unable to Create Direct3D ",
                                "the service loop cannot watch the screen's opening");
        }
        openFd = waitFd;
        openStatus = showStatus;
        state->opening = 1;
        return CAPTURE_PENDING;
    }
    return capture_finishInit(showStatus);
}

void capture_setOpenedHandler(CaptureOpenedFn handler) { openedHandler = handler; }

void capture_release()
{
    CaptureState* state = &captureState;

    if (state->captureTimer != 0) {
        if (state->timer != nullptr && state->timer->stop != nullptr) {
            state->timer->stop(state->timer->context, state->captureTimer);
        }
        state->captureTimer = 0;
    }
    capture_stopWatchingOpen();
    if (state->source == nullptr || state->screen == nullptr) {
        state->imageReady = 0;
        state->readerReady = 0;
        state->screen = nullptr;
        return;
    }
    if (state->imageReady) {
        state->source->releaseImage(state->screen);
        state->imageReady = 0;
    }
    if (state->readerReady) {
        state->source->releaseReader(state->screen);
        state->readerReady = 0;
    }
    state->source->close(state->screen);
    state->screen = nullptr;
}

void capture_getSize(int32_t* widthOut, int32_t* heightOut)
{
    *widthOut = captureState.captureWidth;
    *heightOut = captureState.captureHeight;
}

namespace {

// The window's top-left corner on the screen: the pan offsets pulled back
// so that the window lies on the screen image.  False when the window
// cannot lie on it at all (no size, or larger than the screen).
bool capture_windowOrigin(const CaptureState* state, int32_t* x, int32_t* y)
{
    const int32_t width = state->captureWidth;
    const int32_t height = state->captureHeight;
    if (width <= 0 || height <= 0 || width > state->screenWidth || height > state->screenHeight) {
        return false;
    }
    *x = std::clamp(state->panX, 0, state->screenWidth - width);
    *y = std::clamp(state->panY, 0, state->screenHeight - height);
    return true;
}

// Copies the area (window coordinates, already clipped) of the window into
// the buffer.  whole: read the screen with read(), else with readArea where
// the source has it.
uint8_t* capture_copyArea(int32_t ax, int32_t ay, int32_t aw, int32_t ah, bool whole)
{
    CaptureState* state = &captureState;
    uint8_t* buffer = state->captureBuffer;

    if (state->grabBusy) {
        return buffer;
    }
    // Without a screen image (capture_init failed or was never called) the
    // buffer keeps what the panel put there: zeros.
    if (buffer == nullptr || state->screen == nullptr || !state->imageReady) {
        return buffer;
    }

    // The window must lie on the screen image.  The panel's pan clamps do not
    // guarantee that, so offsets that would leave the screen are pulled back
    // onto it; a window larger than the screen is refused, since the buffer
    // is only as large as the screen.
    int32_t x = 0;
    int32_t y = 0;
    if (!capture_windowOrigin(state, &x, &y) || aw <= 0 || ah <= 0) {
        return buffer;
    }

    state->grabBusy = 1;

    const CaptureSourceOps* source = state->source;
    const int32_t readOk = (!whole && source->readArea != nullptr)
                               ? source->readArea(state->screen, x + ax, y + ay, aw, ah)
                               : source->read(state->screen);
    if (!readOk && !state->readFailing) {
        // Say so once per run of failures, not on every grab.
        vl_log("capture: the screen could not be read (%s)\n", source->describe(state->screen));
    }
    state->readFailing = readOk ? 0 : 1;

    // A failed read leaves the source's image as it was last read: the
    // window is still cut from it, so that a pan shows on the last picture.
    const uint8_t* base = nullptr;
    int32_t pitch = 0;
    if (!source->lock(state->screen, &base, &pitch)) {
        // Clear the mark so that the next grab tries again.
        state->grabBusy = 0;
        return buffer;
    }

    const size_t bufferPitch = static_cast<size_t>(state->captureWidth) * 4;
    const size_t rowBytes = static_cast<size_t>(aw) * 4;
    for (int32_t i = ay; i < ay + ah; ++i) {
        std::memcpy(buffer + static_cast<size_t>(i) * bufferPitch + static_cast<size_t>(ax) * 4,
                    base + static_cast<size_t>(y + i) * pitch + static_cast<size_t>(x + ax) * 4,
                    rowBytes);
    }

    // The pointer goes over what was just copied: the buffer holds the
    // window's picture at window coordinates, the pointer lies at screen
    // coordinates.
    CapturePointer pointer = {};
    if (source->pointer != nullptr && source->pointer(state->screen, &pointer) &&
        pointer.argb != nullptr) {
        capture_blendPointer(buffer, static_cast<int32_t>(bufferPitch),
                             CaptureRect{ax, ay, ax + aw, ay + ah}, pointer.argb, pointer.width,
                             pointer.height, pointer.left - x, pointer.top - y);
    }

    source->unlock(state->screen);
    state->grabBusy = 0;
    return buffer;
}

}  // namespace

uint8_t* capture_grab()
{
    return capture_copyArea(0, 0, captureState.captureWidth, captureState.captureHeight, true);
}

uint8_t* capture_grabArea(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const CaptureState* state = &captureState;
    const int32_t left = std::max(x, 0);
    const int32_t top = std::max(y, 0);
    const int64_t right = std::min<int64_t>(int64_t{x} + width, state->captureWidth);
    const int64_t bottom = std::min<int64_t>(int64_t{y} + height, state->captureHeight);
    if (right <= left || bottom <= top) {
        return state->captureBuffer;
    }
    const bool whole = left == 0 && top == 0 && right == state->captureWidth &&
                       bottom == state->captureHeight;
    return capture_copyArea(left, top, static_cast<int32_t>(right - left),
                            static_cast<int32_t>(bottom - top), whole);
}

void capture_setLostHandler(CaptureLostFn handler, void* context)
{
    lostHandler = handler;
    lostContext = context;
}

const char* capture_lostStatus()
{
    CaptureState* state = &captureState;
    if (state->lostStatus != nullptr) {
        return state->lostStatus;
    }
    if (state->source == nullptr || state->screen == nullptr || !state->imageReady ||
        state->source->lost == nullptr) {
        return nullptr;
    }
    char cause[CAPTURE_CAUSE_SIZE] = "";
    const char* status = state->source->lost(state->screen, cause);
    if (status == nullptr) {
        return nullptr;
    }
    state->lostStatus = status;
    vl_log("capture: %s\n", cause);
    if (lostHandler != nullptr) {
        lostHandler(lostContext, status);
    }
    return status;
}

int32_t capture_changeDescriptor()
{
    const CaptureState* state = &captureState;
    if (state->source == nullptr || state->screen == nullptr || !state->imageReady ||
        state->source->changeFd == nullptr || state->source->takeChanges == nullptr) {
        return -1;
    }
    return state->source->changeFd(state->screen);
}

int32_t capture_takeChanges(CaptureChanges* out)
{
    CaptureState* state = &captureState;
    *out = CaptureChanges{};
    out->unknown = 1;
    if (capture_changeDescriptor() < 0) {
        return 0;
    }
    CaptureChanges screenChanges = {};
    state->source->takeChanges(state->screen, &screenChanges);
    if (capture_lostStatus() != nullptr) {
        return 1;  // stays unknown; the front end ends the run
    }

    int32_t x = 0;
    int32_t y = 0;
    if (!capture_windowOrigin(state, &x, &y)) {
        return 1;  // no window to map to: stays unknown
    }
    const bool windowMoved = x != state->reportedPanX || y != state->reportedPanY ||
                             state->captureWidth != state->reportedWidth ||
                             state->captureHeight != state->reportedHeight;
    state->reportedPanX = x;
    state->reportedPanY = y;
    state->reportedWidth = state->captureWidth;
    state->reportedHeight = state->captureHeight;
    if (windowMoved || screenChanges.unknown) {
        return 1;
    }
    out->unknown = 0;
    for (int32_t i = 0; i < screenChanges.count; ++i) {
        const CaptureRect& r = screenChanges.rects[i];
        const CaptureRect inWindow = {std::max(r.left, x) - x, std::max(r.top, y) - y,
                                      std::min(r.right, x + state->captureWidth) - x,
                                      std::min(r.bottom, y + state->captureHeight) - y};
        capture_addChange(out, inWindow);
    }
    return 1;
}
