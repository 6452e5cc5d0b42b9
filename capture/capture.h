// Screen capture: the capture buffer, the grab of the captured window and
// the timer that drives the service loop.
//
// The capture logic (window geometry, pan offsets, row copy with the image
// pitch, busy mark) lives in capture.cpp and knows no platform.  The picture
// comes from a screen source (capture_source.h): the X display, a synthetic
// test pattern or a fake that tests fill.  The periodic callback comes from a
// timer that the front end provides (a QTimer in the dialog, a loop in the
// command-line programs, capture_loop.h).
//
// Everything runs on one thread: the thread that runs the front end's timer.
#pragma once

#include <cstdint>

#include "capture/capture_changes.h"

// Result of capture_init on any failure.
constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
// Result of capture_init while the source's opening waits for an answer
// (the desktop's picker); see capture_init.
constexpr int32_t CAPTURE_PENDING = 1;

// The timer that drives the service loop: its id and period.
constexpr uint32_t CAPTURE_TIMER_ID = 12345;
constexpr int32_t CAPTURE_TIMER_PERIOD_MS = 150;

// A timer callback gets the context given with it.
using CaptureTimerCallback = void (*)(void* context);

// A periodic callback on the front end's (user-interface) thread.  The
// front end fills the table; context is handed back to both functions.
struct CaptureTimer {
    void* context;
    // Calls callback(callbackContext) about every periodMs milliseconds
    // from then on.  Returns a non-zero timer id, or 0 when no timer could
    // be started.
    uint32_t (*start)(void* context, uint32_t timerId, int32_t periodMs,
                      CaptureTimerCallback callback, void* callbackContext);
    // Stops the timer that start returned.
    void (*stop)(void* context, uint32_t timerId);
};

// Receives the status texts of capture_init (the dialog's status line).
using CaptureStatusFn = void (*)(const char* text);

struct CaptureSourceOps;

// How the X11 source reads the screen.
enum CaptureXMode : int32_t {
    CAPTURE_X_AUTO = 0,      // MIT-SHM, else GetImage (with one line saying so)
    CAPTURE_X_SHM = 1,       // MIT-SHM only; fails when it cannot be set up
    CAPTURE_X_GETIMAGE = 2,  // plain GetImage only
};

// Which screen source capture_init opens, and its settings.  Fields that the
// chosen source does not use are ignored.
struct CaptureSourceSpec {
    const CaptureSourceOps* ops;  // null = the X11 source
    const char* displayName;      // X11: null = $DISPLAY
    int32_t xMode;                // X11: a CaptureXMode
    int32_t width;                // synthetic: screen size in pixels
    int32_t height;
    void* arg;                // a source of the tests: its record
    const char* monitorName;  // X11: the RandR monitor to serve; null = the primary
    int32_t noPointer;        // 1: the pointer is not drawn into the picture
};

// The capture state of the process.  The control panel (or the command-line
// helper below) sets captureBuffer, captureWidth, captureHeight, panX, panY
// and clears grabBusy; capture_init fills the rest.
struct CaptureState {
    const CaptureSourceOps* source;  // the source opened by capture_init; null before
    void* screen;                    // the source's open screen; null = none
    int32_t readerReady;             // the image read is set up
    int32_t imageReady;              // the screen-sized image exists
    const CaptureTimer* timer;       // the front end's timer given to capture_init
    uint32_t captureTimer;           // id of the running timer, 0 = none
    CaptureRect screenRect;          // 0, 0, screenWidth, screenHeight
    int32_t screenWidth;             // recorded by capture_init; kept after release
    int32_t screenHeight;
    uint8_t* captureBuffer;  // owned by the panel: screenWidth x screenHeight x 4 bytes
    int32_t captureWidth;    // the captured window, set by the panel
    int32_t captureHeight;
    int32_t panX;  // the window's top-left corner on the screen
    int32_t panY;
    int32_t grabBusy;        // set while a grab is in progress
    int32_t readFailing;     // the last grab could not read the screen
    const char* lostStatus;  // the screen is gone for good: the status text, else null
    int32_t opening;         // capture_init returned CAPTURE_PENDING and has not ended
    int32_t openResult;      // how the last pending opening ended: 0 or E_FAIL
    // The window that the last change report was mapped to; a pan or a new
    // window size since then makes the next report "unknown".
    int32_t reportedPanX;
    int32_t reportedPanY;
    int32_t reportedWidth;
    int32_t reportedHeight;
};

extern CaptureState captureState;

// Opens the screen source, records the screen size, sets up the image read
// and the screen image, then starts the timer (CAPTURE_TIMER_ID,
// CAPTURE_TIMER_PERIOD_MS, capture_onTimer).  A null timer starts none (the
// caller then runs the service loop itself); a null showStatus is skipped.
// Returns 0, or E_FAIL after showing one of "Unable to Create Direct3D ",
// "Unable to Get Adapter Display Mode", "Unable to Create Device",
// "Unable to Create Surface" (or none when only the timer failed) and
// logging one line with the platform cause (a line for the user, which the
// terminal shows after the status text).  What was made before a failure
// stays in captureState until capture_release.  A call while a source is
// open releases it first.
//
// A source whose opening waits for answers (the portal: the user may be in
// the desktop's picker) makes capture_init return CAPTURE_PENDING at once:
// the opening's descriptor is then watched by the service loop
// (vl_watchDescriptor), and the loop's iterations carry the opening on.
// When it ends, the rest of the steps run inside that iteration, and the
// opened handler gets 0 or E_FAIL (the status text is shown as above).
// capture_release during the opening takes the question back.
int32_t capture_init(const CaptureTimer* timer, CaptureStatusFn showStatus,
                     const CaptureSourceSpec& source);

// Called inside a service-loop iteration when a pending capture_init has
// ended, with 0 or E_FAIL.  Like the lost handler it must only note the
// result and let the front end go on once the loop has returned.  Null for
// none.
using CaptureOpenedFn = void (*)(int32_t result);
void capture_setOpenedHandler(CaptureOpenedFn handler);

// Stops the timer, then frees the screen image, the image read and the
// screen, in that order.  The screen size, window, pan offsets and buffer are
// kept.  Does nothing when nothing is open.
void capture_release();

// The timer's callback: one iteration of the service loop (vl_serverRun(0)).
void capture_onTimer(void* context = nullptr);

// Writes the size of the captured picture (captureWidth, captureHeight).
void capture_getSize(int32_t* widthOut, int32_t* heightOut);

// Copies the current window of the screen into the capture buffer and
// returns the buffer (the same pointer on every path).  The window is
// clamped to the screen whatever the pan offsets say; a window larger than
// the screen, a grab while another is in progress, a grab without a screen
// source and a failed read leave the buffer untouched.
uint8_t* capture_grab();

// Copies the area x, y, width, height of the window (capture-buffer
// coordinates, clipped to the window) into the capture buffer, reading only
// that part of the screen where the source can.  The same rules as
// capture_grab apply; returns the buffer.
uint8_t* capture_grabArea(int32_t x, int32_t y, int32_t width, int32_t height);

// Change reports.  The descriptor becomes readable when the open source has
// news; -1 when the source gives no change reports (then only comparing
// the picture finds changes).
int32_t capture_changeDescriptor();

// Drains the source's news and moves what changed since the last call into
// out, in capture-buffer coordinates (clipped to the window).  A pan or a
// new window size since the last call makes the report "unknown".  Returns
// 1 when the source gives change reports, 0 when it gives none (out then
// says unknown).
int32_t capture_takeChanges(CaptureChanges* out);

// A screen that a source can lose while it runs (a stream the user
// stopped, a new screen size) ends the run.  capture_lostStatus looks
// (the timer, the change reports and the grabs look too) and, the first
// time the screen is found gone, logs the cause and calls the handler with
// the status text to show.  The handler runs inside the service loop: it
// must only note the end and let the front end stop the run once the loop
// has returned.  Returns the status text once the screen is gone, else null.
using CaptureLostFn = void (*)(void* context, const char* status);
void capture_setLostHandler(CaptureLostFn handler, void* context);
const char* capture_lostStatus();

// Convenience specs.
CaptureSourceSpec capture_x11Spec(const char* displayName, int32_t xMode);
// The X11 source set up for a RandR monitor (null: the primary), with or
// without the pointer drawn in.
CaptureSourceSpec capture_x11MonitorSpec(const char* displayName, int32_t xMode,
                                         const char* monitorName, int32_t noPointer);
CaptureSourceSpec capture_syntheticSpec(int32_t width, int32_t height);
CaptureSourceSpec capture_portalSpec();
