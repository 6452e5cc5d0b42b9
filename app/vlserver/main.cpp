// vlserver: runs the RFB server from its command line (the options of
// vnc_serverMain, for example: vlserver -m 0 -s 600x800) and serves viewers
// on TCP 5901 until SIGINT or SIGTERM, then shuts the server down.
//
// The picture comes from the screen source named by --source: by default
// the ScreenCast portal in a Wayland session and the X display (--display or
// $DISPLAY) otherwise.  --synthetic serves a moving test pattern instead, and
// so does a machine where "auto" found no display that can be opened (one
// line says so).  A screen lost while serving (the user stopped sharing)
// ends the run with exit status 1.
//
// --viewers N lets up to N viewers watch at once, each at its own pace; with
// the default of 1 a viewer whose handshake is complete replaces the one
// watching.
//
// --web opens the web port (5801) as well: browsers that open the address
// printed at start (its fragment holds a new key per run) watch too, each
// one viewer of the engine that counts against --viewers.
//
// The diagnostic lines are printed, except the service loop's line for each
// pass ("Starting server:"), which only --verbose shows.  --version prints the
// version; --help (like -h) the usage.  A long option the program does not
// have, or a value it refuses, ends it with status 2 before anything opens:
// one line says why and one points at --help.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/capture_cli.h"
#include "capture/capture_loop.h"
#include "common/vl_log.h"
#include "common/vl_number.h"
#include "common/vl_version.h"
#include "net/vl_web_port.h"
#include "vnc/vnc_capture_source.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_lossy.h"
#include "vnc/vnc_server.h"

namespace {

volatile sig_atomic_t stopSignalled = 0;

void vlserver_onSignal(int /*signal*/) { stopSignalled = 1; }

void vlserver_installSignals()
{
    struct sigaction action {};
    action.sa_handler = vlserver_onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the loop's wait returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// After the line that refused the command line: where the options are.
void vlserver_pointAtHelp() { vl_log("Try 'vlserver --help' for more information.\n"); }

void vlserver_printCaptureUsage()
{
    vl_log("Capture options:\n"
           "\t--display NAME        X display to mirror (default $DISPLAY)\n"
           "\t--synthetic[=WxH]     serve a moving test pattern (default 1920x1080)\n"
           "\t--getimage            read the X display without MIT-SHM\n"
           "\t--source NAME         auto (default), x11, portal or synthetic\n"
           "\t--monitor NAME        the X11 RandR monitor to mirror (default the primary)\n"
           "\t--no-pointer          leave the pointer out of the picture\n"
           "Other options:\n"
           "\t--encodings LIST      encodings viewers may get, of tight, zlib and raw\n"
           "\t--lossless            every update exact, also where the link is too slow\n"
           "\t--viewers N           let up to N viewers (1-16) watch at once (default 1,\n"
           "\t                      4 with --web); with 1 a newcomer replaces the viewer\n"
           "\t--web                 let browsers watch on port 5801, with a key per run\n"
           "\t--verbose             also print the service loop's line for each pass\n"
           "\t--version             print the version\n"
           "\t-h, --help            print this text\n");
}

// The server's usage (the text of -h) and the capture's, with nothing opened.
void vlserver_printUsage(char* program)
{
    char help[] = "-h";
    char* argv[] = {program, help, nullptr};
    vnc_serverMain(2, argv);
    vlserver_printCaptureUsage();
}

}  // namespace

int main(int argc, char** argv)
{
    // --version and --verbose are this program's own; the server and the
    // capture parse what remains.
    std::vector<char*> kept;
    int32_t verbose = 0;
    int32_t viewers = 0;  // 0: --viewers not given
    for (int i = 0; i < argc; ++i) {
        // Asking for help never serves anything, wherever it stands.
        if (i > 0 && std::strcmp(argv[i], "--help") == 0) {
            vlserver_printUsage(argv[0]);
            return 0;
        }
        if (i > 0 && std::strcmp(argv[i], "--version") == 0) {
            std::printf("vlserver %s\n", VL_VERSION);
            return 0;
        }
        if (i > 0 && std::strcmp(argv[i], "--verbose") == 0) {
            verbose = 1;
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--web") == 0) {
            vl_webSetEnabled(1);
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--lossless") == 0) {
            vnc_setLossyAllowed(false);
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--viewers") == 0) {
            if (i + 1 >= argc || !vl_parseNumber(argv[i + 1], 1, VNC_MAX_VIEWERS, &viewers)) {
                vl_log("--viewers: expected a whole number from 1 to %d, not %s\n", VNC_MAX_VIEWERS,
                       i + 1 < argc ? argv[i + 1] : "nothing");
                vlserver_pointAtHelp();
                return 2;
            }
            ++i;
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--encodings") == 0) {
            if (i + 1 >= argc || !vnc_setAllowedEncodings(argv[i + 1])) {
                vl_log("--encodings: expected names from tight, zlib and raw, not %s\n",
                       i + 1 < argc ? argv[i + 1] : "nothing");
                vlserver_pointAtHelp();
                return 2;
            }
            ++i;
            continue;
        }
        kept.push_back(argv[i]);
    }
    argc = static_cast<int>(kept.size());
    kept.push_back(nullptr);
    argv = kept.data();
    if (!verbose) {
        vl_logHideOnTerminal("Starting server:\n");
    }
    // One viewer by default (a newcomer replaces it); browsers come to
    // watch beside each other, so --web makes room for four.
    vnc_setViewerLimit(vncEngine, viewers != 0 ? viewers : (vl_webEnabled() != 0 ? 4 : 1));

    vlserver_installSignals();
    vnc_setFrameSource(&vncCaptureFrameSource);
    // -h is looked for with the server's own rules, so that an option's
    // argument (vlserver -d -h) is never taken for it; a refused value ends
    // the program before anything is opened.
    switch (vnc_checkOptions(argc, argv)) {
    case VNC_OPTIONS_HELP:
        vnc_serverMain(argc, argv);  // prints the server's usage text
        vlserver_printCaptureUsage();
        return 0;
    case VNC_OPTIONS_BAD:
        vlserver_pointAtHelp();
        return 2;
    case VNC_OPTIONS_RUN:
        break;
    }

    CaptureCliOptions options;
    if (!capture_cliOptionsFromArgs(argc, argv, &options)) {
        vlserver_pointAtHelp();
        return 2;
    }
    // A monitor the display lacks has its own line, listing those it has.
    if (!capture_cliMonitorKnown(options)) {
        return 2;
    }
    CaptureLoopTimer loop;
    capture_loopTimerInit(&loop);
    // A signal while the desktop's picker is open ends the program too.
    if (!capture_openForCli(options, &loop.timer, &stopSignalled)) {
        return stopSignalled ? 0 : 1;
    }
    // The server's option parse skips the capture options above.
    vnc_serverMain(argc, argv);
    int status = 1;
    if (pVncAppData != nullptr) {
        // The address holds the run's key: the terminal shows it, no log does.
        if (vl_webPortListening() != 0)
            vl_logUserSecret("Browsers watch at %s\n",
                             vl_webAddress(vl_webHostAddress().c_str()).c_str());
        capture_loopRun(&loop, &stopSignalled);
        vnc_serverShutdown();
        // A lost screen has logged its cause; its status text follows, as
        // a failed start's does.
        const char* lost = capture_lostStatus();
        if (lost != nullptr)
            vl_log("capture: %s\n", lost);
        status = lost != nullptr ? 1 : 0;
    }
    capture_closeForCli();
    return status;
}
