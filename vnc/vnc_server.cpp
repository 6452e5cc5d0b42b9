// Start-up of the VNC server from an argument vector, its usage text, its
// printed configuration, shutdown and restart, and the callbacks the engine
// is configured with.
#include "vnc/vnc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vl_log.h"
#include "common/vl_number.h"
#include "net/vl_net.h"
#include "net/vl_web_port.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_frame_source.h"

VncAppData* pVncAppData = nullptr;

char fbDevice[VNC_DEVICE_PATH_SIZE] = "/dev/fb0";
char keyboardDevice[VNC_DEVICE_PATH_SIZE] = "/dev/input/event0";
char touchDevice[VNC_DEVICE_PATH_SIZE] = "/dev/input/event1";
char resourceDir[VNC_RESOURCE_DIR_SIZE] = "./resources";

uint16_t vncServerPort = 5901;

namespace {

constexpr int32_t VNC_DEFAULT_POLL_MS = 50;
constexpr int32_t VNC_DEFAULT_VIRTUAL_HEIGHT = 600;
constexpr int32_t VNC_DEFAULT_VIRTUAL_WIDTH = 800;
constexpr int32_t VNC_SIZE_TEXT_SIZE = 100;

// Ranges of the numeric options.  A value outside them is refused, so that a
// typo never turns into a wrapped or negative setting.
constexpr int32_t VNC_MAX_POLL_MS = 60000;       // -p: a minute
constexpr int32_t VNC_MAX_IDLE_MINUTES = 10080;  // -w: a week
constexpr int32_t VNC_MAX_VIRTUAL_SIZE = 16384;  // -s: each of height and width

void vnc_initAppData(VncAppData* pData)
{
    std::memset(pData, 0, sizeof *pData);
    pData->bpp = 32;
    for (int32_t& word : pData->reserved1) {
        word = -1;
    }
    pData->mouseMode = 2;
    pData->mouseAreaHeight = 420;
    pData->mouseAreaWidth = 640;
    pData->virtualHeight = VNC_DEFAULT_VIRTUAL_HEIGHT;
    pData->virtualWidth = VNC_DEFAULT_VIRTUAL_WIDTH;
    pData->reserved3 = 1;
}

// Copies an option argument into a fixed buffer.  An argument that does not
// fit is refused whole (the buffer keeps its previous text): a cut path or
// size would silently name something else.
template <size_t capacity>
bool vnc_copyOption(char (&buffer)[capacity], char letter, const char* argument)
{
    size_t length = std::strlen(argument);
    if (length >= capacity) {
        vl_log("Option -%c ignored: argument longer than %zu characters\n", letter, capacity - 1);
        return false;
    }
    std::memcpy(buffer, argument, length + 1);
    return true;
}

// -s height x width, each 1 to VNC_MAX_VIRTUAL_SIZE.  Returns false (with
// one line) when the argument is not such a size.
bool vnc_parseSize(const char* argument, int32_t* pHeight, int32_t* pWidth)
{
    if (std::strlen(argument) >= VNC_SIZE_TEXT_SIZE ||
        !vl_parseNumberPair(argument, 1, VNC_MAX_VIRTUAL_SIZE, pHeight, pWidth)) {
        vl_log("Option -s refused: %.*s is not a size from 1x1 to %dx%d (heightxwidth)\n",
               VNC_SIZE_TEXT_SIZE - 1, argument, VNC_MAX_VIRTUAL_SIZE, VNC_MAX_VIRTUAL_SIZE);
        return false;
    }
    return true;
}

// A whole number from 0 to max for option -letter.  Returns false (with one
// line) otherwise.
bool vnc_parseCount(char letter, const char* argument, int32_t max, int32_t* pValue)
{
    if (!vl_parseNumber(argument, 0, max, pValue)) {
        vl_log("Option -%c refused: %.*s is not a whole number from 0 to %d\n", letter,
               VNC_SIZE_TEXT_SIZE - 1, argument, max);
        return false;
    }
    return true;
}

// Parses the options of argv[1..argc-1] into pData, *pPollMs and
// *pIdleMinutes.  With keep false nothing outside those three is changed
// (the option buffers, the usage text): the vector is only checked.
VncOptionsResult vnc_parseOptions(VncAppData* pData, int argc, char** argv, int32_t* pPollMs,
                                  int32_t* pIdleMinutes, bool keep)
{
    for (int index = 1; index < argc; ++index) {
        const char* element = argv[index];
        if (element == nullptr || element[0] != '-') {
            continue;
        }
        char letter = element[1];
        bool takesArgument = std::strchr("dfkmnprstw", letter) != nullptr && letter != '\0';
        if (letter == 'h') {
            if (keep) {
                vnc_printUsage();
            }
            return VNC_OPTIONS_HELP;
        }
        if (!takesArgument) {
            continue;  // letters without an entry take no argument
        }
        if (index + 1 >= argc || argv[index + 1] == nullptr) {
            // An option that needs an argument and stands last is ignored.
            continue;
        }
        const char* argument = argv[++index];
        switch (letter) {
        case 'd':
            if (keep) {
                vnc_copyOption(resourceDir, letter, argument);
            }
            break;
        case 'f':
            if (keep) {
                vnc_copyOption(fbDevice, letter, argument);
            }
            break;
        case 'k':
            if (keep) {
                vnc_copyOption(keyboardDevice, letter, argument);
            }
            break;
        case 't':
            if (keep) {
                vnc_copyOption(touchDevice, letter, argument);
            }
            break;
        case 'm':
            pData->mouseMode = argument[0] - '0';
            if (pData->mouseMode < 0 || pData->mouseMode > 2) {
                pData->mouseMode = 0;
            }
            break;
        case 'n':
            break;
        case 'p':
            if (!vnc_parseCount(letter, argument, VNC_MAX_POLL_MS, pPollMs)) {
                return VNC_OPTIONS_BAD;
            }
            break;
        case 'r':
            pData->resolution = argument[0] - '0';
            break;
        case 's': {
            // Checked even where it is ignored: a wrong size is a typo either way.
            int32_t height = 0;
            int32_t width = 0;
            if (!vnc_parseSize(argument, &height, &width)) {
                return VNC_OPTIONS_BAD;
            }
            if (pData->mouseMode == 0) {
                pData->virtualHeight = height;
                pData->virtualWidth = width;
            }
            break;
        }
        case 'w':
            if (!vnc_parseCount(letter, argument, VNC_MAX_IDLE_MINUTES, pIdleMinutes)) {
                return VNC_OPTIONS_BAD;
            }
            break;
        default:
            break;
        }
    }
    return VNC_OPTIONS_RUN;
}

// Input-injection mode from the device paths: 2 when the touch device is a
// uinput node, 1 when the keyboard device is that node too, else 0.
int32_t vnc_uinputMode()
{
    const char* u = std::strchr(touchDevice, 'u');
    if (u == nullptr || std::strncmp(u, "uinput", 6) != 0) {
        return 0;
    }
    size_t touchLength = std::strlen(touchDevice);
    size_t compared = touchLength > 0 ? touchLength - 1 : 0;
    return std::strncmp(keyboardDevice, touchDevice, compared) == 0 ? 1 : 2;
}

// The frame source the programs installed (vnc_setFrameSource).
VncFrameSource frameSource = {};

// Input clean-up at shutdown: nothing was injected on this platform.
void vnc_inputCleanup() {}

// The port a listening socket was bound to (the kernel's choice for port 0).
uint16_t vnc_boundPort(int32_t sock)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// Ends every session (their sockets are the network layer's to close) and
// frees them and the compared frame.
void vnc_releaseConnection()
{
    for (VncSession* s : vncEngine.sessions) {
        vnc_endViewer(vncEngine, *s, nullptr, -1, nullptr);
    }
    vnc_reapSessions(vncEngine);
    vnc_releaseBuffers(vncEngine);
}

}  // namespace

void vnc_printUsage()
{
    const int32_t mouseMode = pVncAppData != nullptr ? pVncAppData->mouseMode : 2;
    vl_log("options \n"
           "-f device: framebuffer, default is %s\n"
           "-k device: keyboard device node, default is %s\n"
           "-t device: touch device node, default is %s\n"
           "-p time to check display, in ms default is %d\n"
           "-s resolution of virtual displaye heightxwidth default is %dx%d\n"
           "-m enable mouse disable touch default is %d\n"
           "-d resource dir default is %s\n"
           "-w idle time for vnc connection default is 0 min \n"
           "\t(0 means no timeout, will kick out connection by next connection\n"
           "-r resolution, default is 0,i.e low resolution\n",
           fbDevice, keyboardDevice, touchDevice, VNC_DEFAULT_POLL_MS, VNC_DEFAULT_VIRTUAL_WIDTH,
           VNC_DEFAULT_VIRTUAL_HEIGHT, mouseMode, resourceDir);
}

VncOptionsResult vnc_checkOptions(int argc, char** argv)
{
    VncAppData scratch;
    vnc_initAppData(&scratch);
    int32_t pollMs = VNC_DEFAULT_POLL_MS;
    int32_t idleMinutes = 0;
    return vnc_parseOptions(&scratch, argc, argv, &pollMs, &idleMinutes, false);
}

void vnc_queryDisplay()
{
    int32_t width = 0;
    int32_t height = 0;
    if (frameSource.getSize != nullptr) {
        frameSource.getSize(frameSource.context, &width, &height);
    }
    pVncAppData->width = width;
    pVncAppData->height = height;
    pVncAppData->reserved0 = 0;
    pVncAppData->bpp = 32;
}

void vnc_serverMain(int argc, char** argv)
{
    // A start without a shutdown before it would otherwise leak the old record.
    std::free(pVncAppData);
    pVncAppData = static_cast<VncAppData*>(std::malloc(sizeof(VncAppData)));
    if (pVncAppData == nullptr) {
        vl_log("vnc server: out of memory for the configuration\n");
        return;
    }
    VncAppData* pData = pVncAppData;
    vnc_initAppData(pData);
    int32_t pollMs = VNC_DEFAULT_POLL_MS;
    int32_t idleMinutes = 0;

    if (vnc_parseOptions(pData, argc, argv, &pollMs, &idleMinutes, true) != VNC_OPTIONS_RUN) {
        // -h (usage printed) or a refused value (its line printed): nothing
        // is opened.
        std::free(pVncAppData);
        pVncAppData = nullptr;
        return;
    }

    vl_log("Initializing server...\n");
    pData->uinput = vnc_uinputMode();
    vl_log("pVncAppData->uinput %d\n", pData->uinput);

    vnc_queryDisplay();
    if (pData->virtualHeight > pData->height || pData->virtualWidth > pData->width) {
        pData->virtualHeight = pData->height;
        pData->virtualWidth = pData->width;
    }

    char mouseArea[VNC_SIZE_TEXT_SIZE];
    std::snprintf(mouseArea, sizeof mouseArea, "%dx%d", pData->mouseAreaHeight,
                  pData->mouseAreaWidth);

    vl_log("Initializing Vorlane VNC:\n");
    vl_log("\twidth:  %d\n", pData->width);
    vl_log("\theight: %d\n", pData->height);
    vl_log("\tbpp:    %d\n", pData->bpp);
    vl_log("\tframbuffer %s\n", fbDevice);
    vl_log("\tkeyboard device %s\n", keyboardDevice);
    vl_log("\ttouch device %s\n", touchDevice);
    vl_log("\tpoll time for display %d\n", pollMs);
    vl_log("\tvirtual display size %dx%d\n", pData->virtualHeight, pData->virtualWidth);
    vl_log("\tenable mouse %d %s\n", pData->mouseMode, pData->mouseMode != 0 ? mouseArea : "");
    vl_log("\tresource directory %s\n", resourceDir);
    vl_log("\tvnc idle connection time %d (min)\n", idleMinutes);
    vl_log("\tResolution %s(%d) (min)\n", pData->resolution != 0 ? "high" : "low",
           pData->resolution);

    vl_netInit();
    const int32_t rfbSock = vl_serverPortOpen(vncServerPort, vnc_portHandler, 1);
    if (rfbSock >= 0 && vl_webEnabled() != 0) {
        vl_webPortOpen(vncServerPort != 0 ? vncServerPort : vnc_boundPort(rfbSock));
    }
    vnc_setDisplay(vncEngine, pData->height, pData->width, pData->bpp, pData->virtualHeight,
                   pData->virtualWidth);
    vnc_setHandlers(vncEngine, vnc_onKey, vnc_onPointer, vnc_grabFrameSource, &frameSource, pollMs,
                    idleMinutes);
    vnc_startChangeReports(vncEngine, &frameSource);
}

void vnc_serverShutdown()
{
    vl_log("DeInitializing vnc server...\n");
    vnc_stopChangeReports(vncEngine);
    vl_webPortClose();
    vl_netDeinit();
    vnc_releaseConnection();
    vnc_inputCleanup();
    std::free(pVncAppData);
    pVncAppData = nullptr;
}

int32_t vnc_serverRestart()
{
    // Closing the port closes every viewer's socket; their sessions end
    // with it, and the compared frame is made afresh for the next.
    vnc_releaseConnection();
    vl_serverPortClose(vncServerPort, vnc_portHandler);
    return vl_serverPortOpen(vncServerPort, vnc_portHandler, 1);
}

void vnc_onKey(int32_t /*keySym*/, int32_t /*down*/) {}

void vnc_onPointer(int32_t /*buttons*/, int32_t /*x*/, int32_t /*y*/) {}

uint8_t* vnc_grabFrameSource(void* context, int32_t x, int32_t y, int32_t width, int32_t height)
{
    const VncFrameSource* source = static_cast<const VncFrameSource*>(context);
    const bool whole = x == 0 && y == 0 && width == vncEngine.screen.srcWidth &&
                       height == vncEngine.screen.srcHeight;
    if (whole || source->grabArea == nullptr) {
        return source->grab != nullptr ? source->grab(source->context) : nullptr;
    }
    return source->grabArea(source->context, x, y, width, height);
}

void vnc_setFrameSource(const VncFrameSource* source)
{
    frameSource = source != nullptr ? *source : VncFrameSource{};
}
