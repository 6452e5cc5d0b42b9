// The timer's callback: one iteration of the network service loop per
// firing, so the whole server runs on the thread of the front end's timer.
#include "capture/capture.h"
#include "net/vl_net.h"

void capture_onTimer(void* /*context*/)
{
    // A screen lost between two changes is noticed here at the latest.
    if (capture_lostStatus() != nullptr) {
        return;
    }
    vl_serverRun(0);
}
