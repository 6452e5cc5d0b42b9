// Control panel logic: the panel's record and the handlers of the control
// dialog, free of any user-interface toolkit.  The Qt dialog and the headless
// front end deliver the user's input to these handlers (an address text, a
// list index, a check-box state, a step of -1 or +1) and show the status
// texts that ShowStatus hands to the installed sink.
//
// Everything runs on one thread: the front end's thread, which also runs the
// capture timer and therefore the whole VNC server.
#pragma once

#include <cstdint>

constexpr int32_t PANEL_TEXT_SIZE = 80;
constexpr uint16_t PANEL_VNC_PORT = 5901;
constexpr int32_t PANEL_PAN_STEP = 10;
constexpr int32_t PANEL_CAPTURE_PENDING = 1;
constexpr int32_t PANEL_WEB_ADDRESS_SIZE = 128;

struct PanelState {
    char receiverAddress[PANEL_TEXT_SIZE];  // the receiver's address, copied at Start
    char localAddress[PANEL_TEXT_SIZE];     // this host's address on the receiver's /24
    int32_t serverStarted;                  // 1 from a successful Start until Stop or Exit
    int32_t fitToScreen;                    // capture the whole screen and let the engine scale
    int32_t targetWidth;                    // chosen output size
    int32_t targetHeight;
    int32_t allowAnyViewer;    // 0: only the receiver may connect to port 5901
    int32_t pcResolution;      // "PC Resolution": the output is the screen's size
    int32_t starting;          // 1 while a Start waits for the screen to open
    int32_t letBrowsersWatch;  // 1: Start opens the web port too ("Let browsers watch")
    // The address browsers open while a run lets them watch ("" otherwise).
    // It holds the run's key: shown to the user, never logged.
    char webAddress[PANEL_WEB_ADDRESS_SIZE];
};

// The one panel record of the process.
extern PanelState panelState;

// What the panel calls in the other subsystems.  The front ends install the
// live table (panel_liveServices); tests install fakes.  A null entry is
// skipped.
struct PanelServices {
    // Overwrites buffer (the receiver's address text) with this host's
    // address on the receiver's /24 network, or with "" when there is none.
    void (*localAddressFor)(char* buffer);
    // Starts the screen capture and its timer; records the screen size in the
    // capture state.  0 on success; PANEL_CAPTURE_PENDING when the screen's
    // opening waits for an answer (the desktop's picker): the front end then
    // calls OnCaptureOpened when it has ended; on failure the capture has
    // already shown its status text.
    int32_t (*captureInit)();
    // Stops the timer and releases what captureInit made (also after a
    // failed captureInit); a second call does nothing.
    void (*captureRelease)();
    // Size of the screen that a capture would read, without starting one.
    // 1 on success, 0 when no screen can be read.
    int32_t (*screenSize)(int32_t* widthOut, int32_t* heightOut);
    // Only the peer with this address text may connect to the port; null
    // lets any peer connect.
    void (*setPeerFilter)(uint16_t port, const char* allowedAddress);
    void (*serverMain)(int32_t argc, char** argv);
    void (*serverShutdown)();
    int32_t (*receiverOpenStream)(const char* receiverAddress, const char* localAddress);
    void (*receiverHome)(const char* receiverAddress);
    // 1 when the server started by serverMain listens on its port, 0 when
    // the port could not be opened (another program holds it).
    int32_t (*serverListening)();
    // Whether the next serverMain opens the web port.
    void (*setWebEnabled)(int32_t enabled);
    // Writes the address browsers open (this host's address localAddress,
    // the web port and the run's key) into buffer of size bytes, or "" when
    // the web port does not listen.
    void (*webAddress)(const char* localAddress, char* buffer, int32_t size);
};

// The capture state fields the panel sets and reads.
struct PanelCapture {
    int32_t* screenWidth;
    int32_t* screenHeight;
    int32_t* captureWidth;
    int32_t* captureHeight;
    int32_t* panX;
    int32_t* panY;
    uint8_t** captureBuffer;
    int32_t* grabBusy;
};

// Installs the service table and the view of the capture state; both must
// outlive their use.  Resets nothing.
void panel_setServices(const PanelServices* services, const PanelCapture* capture);

// Puts panelState back to its initial values (used by tests and at start-up).
void panel_reset();

// Where ShowStatus texts go.  Null drops them.
using PanelStatusSink = void (*)(const char* text, void* context);
void panel_setStatusSink(PanelStatusSink sink, void* context);
void ShowStatus(const char* text);

// Handlers.  OnStart takes the address field's current text, so that digits
// typed after the last field-change notification count; null uses the text
// last reported by OnAddressFieldChanged.
//
// Start opens the screen first, then takes the output size (with "PC
// Resolution" the size of the screen just opened), then starts the server
// and asks the receiver.  When opening the screen waits for the user (the
// desktop's picker), Start ends with panelState.starting set, and the front
// end calls OnCaptureOpened with the opening's result once the service loop
// has returned; Stop and Exit meanwhile end the Start and take the question
// back, and a second Start is ignored.
void OnStart(const char* addressText);
void OnCaptureOpened(int32_t result);
void OnAddressFieldChanged(const char* addressText);
const char* panel_addressText();
void OnStop();
// The screen was lost while a run served it (the user stopped sharing, the
// screen changed size): the run ends as with Stop, then the capture's status
// text is shown.  Does nothing when no run is started.
void OnCaptureLost(const char* status);
// Ends a run without contacting the receiver.  The front end closes itself
// afterwards.
void OnExit();
void OnFitToScreen(int32_t checked);
// "Let browsers watch": counts from the next Start.
void OnLetBrowsersWatch(int32_t checked);
// index: 0 "4:3", 1 "16:9", 2 "PC Resolution", anything else no selection.
void OnResolutionSelected(int32_t index);
// step: +1 or -1 for one click; any other value is ignored.
void OnPanVertical(int32_t step);
void OnPanHorizontal(int32_t step);

void panel_panHorizontal(int32_t increase);
void panel_panVertical(int32_t increase);

// Start passes the server five arguments: "vlserver", "-m", "0", "-s",
// "<height>x<width>".
constexpr int32_t PANEL_ARGC = 5;
