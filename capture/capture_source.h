// Screen sources: where the capture logic gets the picture of the screen.
//
// A source delivers a screen-sized 32-bit image whose pixels are in memory
// order blue, green, red, fourth byte (no colour in the fourth), read
// through a pointer to its first row and a row pitch in bytes.  Setting it up
// takes four steps (open the screen, read its size, set up the image read,
// make the image); capture_init shows one status text per step that fails.
// Each step that fails writes the platform cause into `cause`, which
// capture_init logs as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

constexpr size_t CAPTURE_CAUSE_SIZE = 512;

// The pointer as the user sees it: its image (32-bit pixels 0xAARRGGBB with
// the colour already multiplied by alpha) and where its top-left corner lies
// on the screen image (the position less the hotspot; it may lie partly or
// wholly off the image).
struct CapturePointer {
    const uint32_t* argb;
    int32_t width;
    int32_t height;
    int32_t left;
    int32_t top;
};

struct CaptureSourceOps {
    const char* name = nullptr;
    // Opens the screen described by sourceSpec.  Returns the source's handle, or
    // null with the cause written.
    void* (*open)(const CaptureSourceSpec* sourceSpec, char* cause) = nullptr;
    // Writes the screen's size in pixels.  Returns 1, or 0 with the cause.
    int32_t (*getScreenSize)(void* screen, int32_t* width, int32_t* height, char* cause) = nullptr;
    // Sets up the way the image is read.  Returns 1, or 0 with the cause.
    int32_t (*createReader)(void* screen, char* cause) = nullptr;
    // Makes the screen-sized image.  Returns 1, or 0 with the cause.
    int32_t (*createImage)(void* screen, int32_t width, int32_t height, char* cause) = nullptr;
    // Reads the screen into the image.  Returns 1, or 0 when the image could
    // not be read (it then keeps its earlier content).
    int32_t (*read)(void* screen) = nullptr;
    // Gives the image's first row and its pitch.  Returns 1 or 0.
    int32_t (*lock)(void* screen, const uint8_t** base, int32_t* pitch) = nullptr;
    void (*unlock)(void* screen) = nullptr;
    // Undo createImage, createReader and open; each is called only when its
    // step succeeded.
    void (*releaseImage)(void* screen) = nullptr;
    void (*releaseReader)(void* screen) = nullptr;
    void (*close)(void* screen) = nullptr;
    // A short text saying what is being read, e.g. "X display :0, MIT-SHM".
    const char* (*describe)(void* screen) = nullptr;
    // Change reports; null (or a descriptor of -1) when the source has none.
    // changeFd gives a descriptor that becomes readable when there is news;
    // takeChanges drains the news and adds the screen rectangles changed
    // since its last call to `changes` (or marks them unknown).
    int32_t (*changeFd)(void* screen) = nullptr;
    void (*takeChanges)(void* screen, CaptureChanges* changes) = nullptr;
    // Reads at least the area x, y, width, height of the screen into the
    // image; null means read() (the whole screen) serves.
    int32_t (*readArea)(void* screen, int32_t x, int32_t y, int32_t width,
                        int32_t height) = nullptr;
    // Null while the screen can be read (or for a source that never loses
    // it).  Once the screen is gone for good (the stream ended, the screen
    // changed size), returns the status text that ends the run and writes
    // the cause; from then on it keeps saying so.
    const char* (*lost)(void* screen, char* cause) = nullptr;
    // 1 when opening the screen may ask the user (a picker): then it is not
    // opened just to read its size.
    int32_t asksUser = 0;
    // The pointer to draw over the picture; null for a source whose picture
    // already shows it (or never does).  Returns 1 and fills `pointer` while
    // a pointer image is to be drawn, else 0.
    int32_t (*pointer)(void* screen, CapturePointer* pointer) = nullptr;
    // An opening that waits for answers (the desktop's picker).  Null for a
    // source whose open() is complete when it returns.  openWait gives the
    // descriptor that becomes readable when the opening has news, or -1
    // once the opening has ended (it may give another descriptor when the
    // source starts the conversation over).  openStep serves the news:
    // returns 1 (still waiting, or opened), or 0 with the cause when the
    // opening failed.
    int32_t (*openWait)(void* screen) = nullptr;
    int32_t (*openStep)(void* screen, char* cause) = nullptr;
};

// Allocates a zero-filled screen image of width x height 32-bit pixels for a
// source that keeps the image in its own memory.  Returns it (free() it), or
// null with the cause written, naming `owner`.
uint8_t* capture_allocImage(int32_t width, int32_t height, const char* owner, char* cause);

// The X display through xcb: MIT-SHM, or GetImage where SHM is unavailable;
// change reports from the DAMAGE extension where the display has it.
extern const CaptureSourceOps captureX11Source;
// Checks, before a start, that the X display has a RandR monitor named
// `name`.  Returns 1 when it has, 0 after one line listing the monitors it
// has, and -1 when the display or its monitors cannot be read (the start
// then says why).
int32_t capture_x11MonitorKnown(const char* displayName, const char* name);
// The period of the X11 source's pointer poll now, in milliseconds (fast
// while the pointer moves, slow while it stands still); 0 when the source
// does not poll (no pointer drawn, no DAMAGE).  `screen` is the source's
// open screen.
int32_t capture_x11PointerPollMs(void* screen);
// A deterministic moving test pattern that paints a new frame on its own
// clock and reports what it painted.
extern const CaptureSourceOps captureSyntheticSource;
// The screen of a Wayland desktop through the ScreenCast portal and
// PipeWire; the user may be asked once which monitor to share.
extern const CaptureSourceOps capturePortalSource;

// Where the portal source keeps the permission the user gave (a restore
// token): $XDG_STATE_HOME/vlmirror/screencast-permission, by default under
// ~/.local/state.  "" when neither variable names a folder.
std::string capture_portalTokenPath();

// Which screen source a program reads.
enum CaptureSourceKind : int32_t {
    CAPTURE_SOURCE_AUTO = 0,  // the portal in a Wayland session, else X11
    CAPTURE_SOURCE_X11 = 1,
    CAPTURE_SOURCE_PORTAL = 2,
    CAPTURE_SOURCE_SYNTHETIC = 3,
};

// "auto", "x11", "portal" or "synthetic" to its kind; 0 for any other text.
int32_t capture_parseSourceKind(const char* text, int32_t* kind);
const char* capture_sourceKindName(int32_t kind);

// Resolves CAPTURE_SOURCE_AUTO from the session's variables: the portal when
// XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set (not empty), X11
// otherwise (DISPLAY does not decide: an X11 client in a Wayland session
// sees only the XWayland windows).  Other kinds stay as they are.  *why gets
// a short reason for the diagnostics.
int32_t capture_resolveSourceKind(int32_t kind, const char* sessionType, const char* waylandDisplay,
                                  const char** why);

// Resolves `kind` from this process's environment, logs one line naming the
// source in use and why, and returns what capture_init opens for it.
// displayName and xMode are for X11, width and height for the synthetic
// screen.
CaptureSourceSpec capture_specForKind(int32_t kind, const char* displayName, int32_t xMode,
                                      int32_t width, int32_t height);

// Adds to `changes` the areas that frame `frame` of the synthetic pattern
// paints differently from frame `frame` - 1.
void capture_syntheticChanges(int32_t width, int32_t height, uint32_t frame,
                              CaptureChanges* changes);

// The synthetic screen's own clock: it paints the next frame this often.
constexpr int32_t CAPTURE_SYNTH_FRAME_MS = 100;

// Renders frame number `frame` of the synthetic pattern into image (pitch
// bytes per row).  Each frame differs from the one before in a few small
// areas; every 16th frame a window moves; every 64th frame the whole
// background changes.  The same frame number always gives the same pixels.
void capture_syntheticRender(uint8_t* image, int32_t pitch, int32_t width, int32_t height,
                             uint32_t frame);
