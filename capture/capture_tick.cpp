// The timer's callback: one iteration of the network service loop per
// firing, so the whole server runs on the thread of the front end's timer.
#include "capture/capture.h"
#include "net/vl_net.h"

void capture_onTimer()
{
    vl_serverRun(0);
}
