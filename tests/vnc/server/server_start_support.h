// Start-up of the whole server for the tests that drive it through the
// service loop: vnc_serverMain on a port of the kernel's choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs vnc_serverMain with "vlserver" and the words given, the listening
// socket bound to a free port (vncServerPort 0).  Returns that port, or 0
// when the server opened none.
uint16_t test_startServer(std::vector<std::string> words);
