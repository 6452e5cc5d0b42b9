// Stands in for the service loop while the network layer is not built.
#include "net/vl_net.h"

void vl_serverRun(int32_t) {}
