// The VNC server's start-up, options and shutdown.
//
// The server is started like a command-line program: vnc_serverMain takes an
// argument vector (vlserver -m 0 -s <height>x<width> from the control panel),
// parses the options, reads the capture size, clamps the virtual display to
// it, prints its configuration, opens the RFB port with vnc_portHandler and
// configures the engine.  vnc_serverShutdown undoes it.
#pragma once

#include <cstdint>

// Start-up configuration.  Every field is a signed 32-bit integer; the
// reserved words are kept so that the record keeps its layout.
struct VncAppData {
    int32_t width;            // source picture width (capture width)
    int32_t height;           // source picture height (capture height)
    int32_t reserved0;        // written as 0 when the display is queried
    int32_t bpp;              // bits per source pixel
    int32_t reserved1[3];     // -1 each
    int32_t mouseMode;        // 0, 1 or 2; -s is honoured only while it is 0
    int32_t reserved2;        // 0
    int32_t mouseAreaHeight;  // 420
    int32_t mouseAreaWidth;   // 640
    int32_t virtualHeight;    // height of the virtual display sent to the viewer
    int32_t virtualWidth;     // width of the virtual display
    int32_t reserved3;        // 1
    int32_t reserved4[6];     // 0 each
    int32_t resolution;       // -r: printed as "high" or "low"
    int32_t uinput;           // input-injection mode from the device paths
    int32_t reserved5;        // 0
};

// The configuration of the running server; null while it is not started.
extern VncAppData* pVncAppData;

// Option buffers: set once at process start, keep any value set by an
// option across later starts.
constexpr int32_t VNC_DEVICE_PATH_SIZE = 128;
constexpr int32_t VNC_RESOURCE_DIR_SIZE = 2048;
extern char fbDevice[VNC_DEVICE_PATH_SIZE];
extern char keyboardDevice[VNC_DEVICE_PATH_SIZE];
extern char touchDevice[VNC_DEVICE_PATH_SIZE];
extern char resourceDir[VNC_RESOURCE_DIR_SIZE];

// TCP port of the RFB server.  5901 in the system; tests set 0 to have the
// listening socket bound to a free port of the kernel's choice.
extern uint16_t vncServerPort;

// What an argument vector asks of the server.
enum VncOptionsResult : int32_t {
    VNC_OPTIONS_RUN = 0,   // start the server
    VNC_OPTIONS_HELP = 1,  // -h: print the usage text, start nothing
    VNC_OPTIONS_BAD = 2,   // a numeric value outside its range: start nothing
};

// Starts the server from argv.  With -h it prints the usage text and with a
// refused option value one line naming the option and its range; in both
// cases it returns with pVncAppData null and nothing opened.
void vnc_serverMain(int argc, char** argv);
// Reads argv with the rules of vnc_serverMain's parse (an option's argument
// is never taken as an option) and tells what it asks for.  Prints only the
// line of a refused value; keeps nothing.  Front ends call it before they
// open anything.
VncOptionsResult vnc_checkOptions(int argc, char** argv);
void vnc_printUsage();
void vnc_queryDisplay();
void vnc_serverShutdown();
int32_t vnc_serverRestart();

// Callbacks handed to the engine.  The mirror is view-only: key and pointer
// events are accepted and dropped.
void vnc_onKey(int32_t keySym, int32_t down);
void vnc_onPointer(int32_t buttons, int32_t x, int32_t y);
uint8_t* vnc_grabFrameSource(void* context, int32_t x, int32_t y, int32_t width, int32_t height);
