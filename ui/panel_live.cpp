#include "ui/panel_live.h"

#include <arpa/inet.h>

#include <cstdio>

#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "net/vl_web_port.h"
#include "receiver/vl_receiver.h"
#include "ui/panel.h"
#include "vnc/vnc_capture_source.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"

namespace {

const CaptureTimer* pLiveTimer = nullptr;
CaptureSourceSpec liveSource{};

int32_t liveCaptureInit()
{
    const int32_t result = capture_init(pLiveTimer, ShowStatus, liveSource);
    return result == 0 ? 0 : result == CAPTURE_PENDING ? PANEL_CAPTURE_PENDING : -1;
}

// Opens the chosen screen just long enough to read its size.
int32_t liveScreenSize(int32_t* width, int32_t* height)
{
    const CaptureSourceOps* ops = liveSource.ops ? liveSource.ops : &captureX11Source;
    if (ops->asksUser) {
        // Opening may ask the user (the portal's picker): the size is known
        // from the last run instead, or once a run has shared a screen.
        if (captureState.screenWidth > 0 && captureState.screenHeight > 0) {
            *width = captureState.screenWidth;
            *height = captureState.screenHeight;
            return 1;
        }
        vl_log("screen size not read: the %s screen is measured at the first Start\n", ops->name);
        return 0;
    }
    char cause[CAPTURE_CAUSE_SIZE] = "";
    void* screen = ops->open(&liveSource, cause);
    if (screen == nullptr) {
        vl_log("screen not opened: %s\n", cause);
        return 0;
    }
    const int32_t ok = ops->getScreenSize(screen, width, height, cause);
    if (!ok)
        vl_log("screen size not read: %s\n", cause);
    ops->close(screen);
    return ok;
}

// Viewers that may watch beside the receiver's.
constexpr int32_t PANEL_OTHER_VIEWERS = 4;

// A filter on 255.255.255.255 admits nobody: no TCP peer has that address.
constexpr uint32_t NO_PEER = 0xFFFFFFFFu;

void liveSetPeerFilter(uint16_t port, const char* allowedAddress)
{
    if (allowedAddress == nullptr) {
        vl_setPeerFilter(port, 0);
        return;
    }
    // The receiver's text has only matched a local address in its first
    // three fields; one that is no dotted address (or is 0.0.0.0, which
    // would lift the filter) names no peer, so no viewer is let in.
    in_addr address{};
    if (inet_pton(AF_INET, allowedAddress, &address) != 1 || address.s_addr == 0) {
        vl_log("viewer filter: %s is no receiver address, no viewer is admitted\n", allowedAddress);
        vl_setPeerFilter(port, NO_PEER);
        return;
    }
    vl_setPeerFilter(port, ntohl(address.s_addr));
}

void liveServerMain(int32_t argc, char** argv)
{
    // What is served, as vlserver says it: the source, its format and size.
    if (captureState.source != nullptr && captureState.screen != nullptr)
        vl_log("capture: serving %s, %dx%d\n", captureState.source->describe(captureState.screen),
               captureState.screenWidth, captureState.screenHeight);
    vnc_setFrameSource(&vncCaptureFrameSource);
    // The receiver's viewer is the keeper: no viewer of another address
    // ends its stream.  Up to four others (with --allow-any-viewer, or
    // browsers) watch beside it.
    in_addr receiver{};
    const bool named = inet_pton(AF_INET, panelState.receiverAddress, &receiver) == 1;
    vnc_setKeeper(vncEngine, named ? ntohl(receiver.s_addr) : 0);
    vnc_setViewerLimit(vncEngine, PANEL_OTHER_VIEWERS);
    vnc_serverMain(argc, argv);
}

int32_t liveServerListening()
{
    if (pVncAppData == nullptr || pVlServerCleint == nullptr)
        return 0;
    for (int32_t slot = 0; slot < VL_MAX_PORTS; ++slot) {
        if (pVlServerCleint->srvSock[slot] != -1 && pVlServerCleint->port[slot] == PANEL_VNC_PORT)
            return 1;
    }
    return 0;
}

// The receiver is asked last in a Start; by then the server serves, so this
// is where the person at the terminal learns what the run is: one line that
// names the receiver, the address it was sent and the size it will show.
// When the receiver did not take the request, the same line says so and
// why, since the TV then shows nothing.
int32_t liveReceiverOpenStream(const char* receiverAddress, const char* localAddress)
{
    const int32_t result = vl_receiverRequestStream(receiverAddress, localAddress);
    if (pVncAppData != nullptr) {
        char notTaken[256] = "";
        if (result != VL_RECEIVER_TAKEN)
            std::snprintf(notTaken, sizeof notTaken,
                          "; the receiver did not take the set-up request: %s",
                          vl_receiverResultText(result));
        vl_logUser("Mirroring to receiver %s, serving %s:%u at %dx%d%s\n", receiverAddress,
                   localAddress, static_cast<unsigned>(PANEL_VNC_PORT), pVncAppData->virtualWidth,
                   pVncAppData->virtualHeight, notTaken);
        // The web address holds the run's key: the terminal shows it, the
        // log file never gets it.
        if (vl_webPortListening() != 0)
            vl_logUserSecret("Browsers watch at %s\n", vl_webAddress(localAddress).c_str());
    }
    return 0;  // what vl_receiverOpenStream returns
}

void liveSetWebEnabled(int32_t enabled) { vl_webSetEnabled(enabled); }

void liveWebAddress(const char* localAddress, char* buffer, int32_t size)
{
    std::snprintf(buffer, static_cast<size_t>(size), "%s", vl_webAddress(localAddress).c_str());
}

const PanelServices liveServices = {
    vl_localAddressFor, liveCaptureInit,     capture_release,    liveScreenSize,
    liveSetPeerFilter,  liveServerMain,      vnc_serverShutdown, liveReceiverOpenStream,
    vl_receiverHome,    liveServerListening, liveSetWebEnabled,  liveWebAddress,
};

const PanelCapture liveCapture = {
    &captureState.screenWidth,   &captureState.screenHeight, &captureState.captureWidth,
    &captureState.captureHeight, &captureState.panX,         &captureState.panY,
    &captureState.captureBuffer, &captureState.grabBusy,
};

}  // namespace

void panel_bindLive(const CaptureTimer* timer, const CaptureSourceSpec& source)
{
    pLiveTimer = timer;
    liveSource = source;
    panel_setServices(&liveServices, &liveCapture);
}
