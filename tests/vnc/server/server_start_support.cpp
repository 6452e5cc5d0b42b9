/*
 * Starts the server with the given words and reads the port chosen by the kernel back from its
 * first listening socket. The argument vector points into the by-value parameter, so it ends with
 * the call.
 */
#include "tests/vnc/server/server_start_support.h"

#include "net/vl_net.h"
#include "tests/support/loopback.h"
#include "tests/vnc/server/capture_without_reports.h"
#include "vnc/vnc_server.h"

uint16_t test_startServer(std::vector<std::string> words)
{
    words.insert(words.begin(), "vlserver");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    vncServerPort = 0;
    vnc_setFrameSource(&testFrameSourceWithoutReports);
    vnc_serverMain(static_cast<int>(argv.size()), argv.data());
    if (pVlServerCleint == nullptr || pVlServerCleint->srvSock[0] == -1) {
        return 0;
    }
    return vltest::localPort(pVlServerCleint->srvSock[0]);
}
