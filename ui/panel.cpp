#include "ui/panel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"

PanelState panelState = {{}, {}, 0, 0, 600, 400, 0, 0, 0, 0, {}};

namespace {

const PanelServices* pServices = nullptr;
const PanelCapture* pCapture = nullptr;
PanelStatusSink statusSink = nullptr;
void* statusContext = nullptr;

// The address control's text as last reported by a field change.
char addressText[PANEL_TEXT_SIZE];

// The argument vector of the last Start; the server may keep pointers into
// it, so it lives as long as the process.
char sizeArgument[100];
char argvStorage[PANEL_ARGC][16] = {"vlserver", "-m", "0", "-s", ""};
char* serverArgv[PANEL_ARGC];

struct TargetSize {
    int32_t width;
    int32_t height;
};

// Output sizes by list index; the widths are 1023, not 1024.
constexpr TargetSize resolutionTable[] = {
    {1023, 768},  // "4:3"
    {1023, 600},  // "16:9"
};
constexpr TargetSize defaultTarget = {600, 400};
constexpr int32_t PC_RESOLUTION_INDEX = 2;

void copyText(char* destination, const char* source)
{
    std::snprintf(destination, PANEL_TEXT_SIZE, "%s", source ? source : "");
}

// Releases what a Start made: server, viewer filter, capture, capture buffer.
void releaseRun()
{
    if (pServices->serverShutdown)
        pServices->serverShutdown();
    if (pServices->setPeerFilter)
        pServices->setPeerFilter(PANEL_VNC_PORT, nullptr);
    if (pServices->captureRelease)
        pServices->captureRelease();
    std::free(*pCapture->captureBuffer);
    *pCapture->captureBuffer = nullptr;
    panelState.serverStarted = 0;
    panelState.starting = 0;
    panelState.webAddress[0] = '\0';
}

// Ends a run with its status text.  Shared by Stop and Exit; the receiver is
// contacted only by Stop.
void endRun()
{
    releaseRun();
    ShowStatus("Server Stopped !!");
}

// Largest offset that keeps a window of the given extent on the screen.
int32_t panLimit(int32_t screenExtent, int32_t windowExtent)
{
    int32_t limit = screenExtent - windowExtent;
    return limit < 0 ? 0 : limit;
}

void pan(int32_t* offset, int32_t limit, int32_t increase)
{
    if (increase) {
        if (*offset + PANEL_PAN_STEP <= limit)
            *offset += PANEL_PAN_STEP;
        else
            *offset = limit;
    } else {
        if (*offset - PANEL_PAN_STEP < 0)
            *offset = 0;
        else
            *offset -= PANEL_PAN_STEP;
    }
}

// An up-down step during a run without fit: -1 pans back, +1 forward; any
// other step (an accelerated hold) moves nothing.
void panByStep(int32_t step, void (*panFunction)(int32_t increase))
{
    if (panelState.fitToScreen != 0 || panelState.serverStarted != 1)
        return;
    if (step == -1)
        panFunction(0);
    else if (step == 1)
        panFunction(1);
}

}  // namespace

void panel_setServices(const PanelServices* services, const PanelCapture* capture)
{
    pServices = services;
    pCapture = capture;
}

void panel_reset()
{
    panelState = PanelState{};
    panelState.targetWidth = defaultTarget.width;
    panelState.targetHeight = defaultTarget.height;
    addressText[0] = '\0';
}

void panel_setStatusSink(PanelStatusSink sink, void* context)
{
    statusSink = sink;
    statusContext = context;
}

void ShowStatus(const char* text)
{
    if (statusSink)
        statusSink(text, statusContext);
}

void OnAddressFieldChanged(const char* text) { copyText(addressText, text); }

const char* panel_addressText() { return addressText; }

namespace {

void screenOpened(int32_t result);

// The part of Start after the screen is open: output size, capture buffer,
// viewer filter, server, receiver.
void startServing()
{
    *pCapture->panX = 0;
    *pCapture->panY = 0;

    const int32_t screenWidth = *pCapture->screenWidth;
    const int32_t screenHeight = *pCapture->screenHeight;
    // "PC Resolution" is the size of the screen just opened, whatever was
    // known of it when it was chosen.
    if (panelState.pcResolution && screenWidth > 0 && screenHeight > 0) {
        panelState.targetWidth = screenWidth;
        panelState.targetHeight = screenHeight;
    }
    std::snprintf(sizeArgument, sizeof sizeArgument, "%ldx%ld",
                  static_cast<long>(panelState.targetHeight),
                  static_cast<long>(panelState.targetWidth));
    for (int32_t i = 0; i < PANEL_ARGC - 1; ++i)
        serverArgv[i] = argvStorage[i];
    serverArgv[PANEL_ARGC - 1] = sizeArgument;

    if (screenWidth < panelState.targetWidth || panelState.targetHeight > screenHeight)
        panelState.fitToScreen = 1;
    if (panelState.fitToScreen == 1) {
        *pCapture->captureWidth = screenWidth;
        *pCapture->captureHeight = screenHeight;
    } else {
        *pCapture->captureWidth = panelState.targetWidth;
        *pCapture->captureHeight = panelState.targetHeight;
    }

    const size_t bufferSize = static_cast<size_t>(screenWidth) * static_cast<size_t>(screenHeight) *
                              4;
    *pCapture->captureBuffer = static_cast<uint8_t*>(std::calloc(bufferSize ? bufferSize : 1, 1));
    if (*pCapture->captureBuffer == nullptr) {
        vl_log("capture buffer of %zu bytes not allocated\n", bufferSize);
        if (pServices->captureRelease)
            pServices->captureRelease();
        return;
    }

    // Only the receiver may watch, unless the user asked for open access.
    if (pServices->setPeerFilter)
        pServices->setPeerFilter(PANEL_VNC_PORT,
                                 panelState.allowAnyViewer ? nullptr : panelState.receiverAddress);
    if (pServices->setWebEnabled)
        pServices->setWebEnabled(panelState.letBrowsersWatch);
    if (pServices->serverMain)
        pServices->serverMain(PANEL_ARGC, serverArgv);
    // A server that could not open its port serves nothing: the receiver is
    // not asked to connect, and the run can be retried once the port is free.
    if (pServices->serverListening && !pServices->serverListening()) {
        releaseRun();
        ShowStatus("Unable to open port 5901");
        return;
    }
    panelState.webAddress[0] = '\0';
    if (panelState.letBrowsersWatch && pServices->webAddress)
        pServices->webAddress(panelState.localAddress, panelState.webAddress,
                              PANEL_WEB_ADDRESS_SIZE);
    if (pServices->receiverOpenStream)
        pServices->receiverOpenStream(panelState.receiverAddress, panelState.localAddress);
    panelState.serverStarted = 1;
}

}  // namespace

void OnStart(const char* currentText)
{
    if (panelState.serverStarted == 1) {
        ShowStatus("Already started !!");
        return;
    }
    if (panelState.starting == 1)
        return;  // the screen is being opened: the first Start goes on
    if (currentText)
        OnAddressFieldChanged(currentText);

    *pCapture->grabBusy = 0;
    copyText(panelState.localAddress, addressText);
    copyText(panelState.receiverAddress, addressText);

    if (pServices->localAddressFor)
        pServices->localAddressFor(panelState.localAddress);
    if (panelState.localAddress[0] == '\0') {
        ShowStatus("Invalid Server ip, pls check !!");
        return;
    }
    ShowStatus("Communicating to server");

    // The screen is opened first: its size decides the output size.  A
    // capture that did not start ends the Start: its text stays on the
    // status line and nothing else is started, so the user can retry.
    const int32_t opened = pServices->captureInit ? pServices->captureInit() : 0;
    if (opened == PANEL_CAPTURE_PENDING) {
        panelState.starting = 1;
        return;
    }
    screenOpened(opened);
}

void OnCaptureOpened(int32_t result)
{
    // Only the Start that waits: a Stop since then has ended it.
    if (panelState.starting == 0)
        return;
    panelState.starting = 0;
    screenOpened(result);
}

namespace {

void screenOpened(int32_t result)
{
    if (result != 0) {
        if (pServices->captureRelease)
            pServices->captureRelease();
        return;
    }
    startServing();
}

// A Start that waits for the screen to open ends without a server: the
// question is taken back.
bool endStarting()
{
    if (panelState.starting == 0)
        return false;
    // Only the capture was begun: no server, filter or buffer yet.
    if (pServices->captureRelease)
        pServices->captureRelease();
    panelState.starting = 0;
    ShowStatus("Server Stopped !!");
    return true;
}

}  // namespace

void OnStop()
{
    if (endStarting())
        return;
    if (panelState.serverStarted == 0)
        return;
    endRun();
    if (pServices->receiverHome)
        pServices->receiverHome(panelState.receiverAddress);
    *pCapture->grabBusy = 0;
}

void OnCaptureLost(const char* status)
{
    if (panelState.serverStarted == 0)
        return;
    OnStop();
    ShowStatus(status);
}

void OnExit()
{
    if (endStarting())
        return;
    if (panelState.serverStarted == 1)
        endRun();
}

void OnFitToScreen(int32_t checked) { panelState.fitToScreen = checked ? 1 : 0; }

void OnLetBrowsersWatch(int32_t checked) { panelState.letBrowsersWatch = checked ? 1 : 0; }

void OnResolutionSelected(int32_t index)
{
    if (index == 0 || index == 1) {
        panelState.targetWidth = resolutionTable[index].width;
        panelState.targetHeight = resolutionTable[index].height;
        return;
    }
    panelState.pcResolution = index == PC_RESOLUTION_INDEX ? 1 : 0;
    if (index == PC_RESOLUTION_INDEX) {
        // The screen is measured now where that asks nobody; Start measures
        // it again once it has opened it.  A zero size must never reach the
        // server.
        int32_t width = 0;
        int32_t height = 0;
        if (pServices->screenSize && pServices->screenSize(&width, &height) && width > 0 &&
            height > 0) {
            panelState.targetWidth = width;
            panelState.targetHeight = height;
        } else {
            vl_log("screen size unknown until Start opens the screen, output size %dx%d until "
                   "then\n",
                   panelState.targetWidth, panelState.targetHeight);
        }
        return;
    }
    panelState.targetWidth = defaultTarget.width;
    panelState.targetHeight = defaultTarget.height;
}

void OnPanVertical(int32_t step) { panByStep(step, panel_panVertical); }

void OnPanHorizontal(int32_t step) { panByStep(step, panel_panHorizontal); }

// The clamps use the captured window's size, so the window stays on the
// screen also when a fit made it as large as the screen.
void panel_panHorizontal(int32_t increase)
{
    pan(pCapture->panX, panLimit(*pCapture->screenWidth, *pCapture->captureWidth), increase);
}

void panel_panVertical(int32_t increase)
{
    pan(pCapture->panY, panLimit(*pCapture->screenHeight, *pCapture->captureHeight), increase);
}
