// Starts the server the way vlserver does ("vlserver -m 0 -s HxW") on the
// screen capture the test opened, for the tests that watch the capture
// through a real viewer.
#pragma once

#include <cstdint>

namespace vltest {

void startServerOnCapture(int32_t height, int32_t width);

}  // namespace vltest
