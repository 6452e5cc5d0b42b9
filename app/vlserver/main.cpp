// vlserver: runs the RFB server from its command line (the options of
// vnc_serverMain, for example: vlserver -m 0 -s 600x800) and serves viewers
// on TCP 5901 until SIGINT or SIGTERM, then shuts the server down.
//
// The picture comes from a moving test frame source until the screen
// capture takes its place.
#include <signal.h>

#include "app/vlserver/test_frame_source.h"
#include "net/vl_net.h"
#include "vnc/vnc_server.h"

namespace {

volatile sig_atomic_t stopSignalled = 0;

void vlserver_onSignal(int /*signal*/) {
    stopSignalled = 1;
    // Only stores a flag in the port table; the loop returns after the
    // iteration that the signal interrupted.
    vl_serverStop();
}

void vlserver_installSignals() {
    struct sigaction action {};
    action.sa_handler = vlserver_onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the loop's select() returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a viewer that vanishes mid-send is a send error
}

}  // namespace

int main(int argc, char** argv) {
    vlserver_installSignals();
    testFrame_setStepInterval(100);
    vnc_serverMain(argc, argv);
    if (pVncAppData == nullptr) {
        return 0;  // -h, or the server could not start
    }
    while (!stopSignalled) {
        vl_serverRun(1);
    }
    vnc_serverShutdown();
    testFrame_release();
    return 0;
}
