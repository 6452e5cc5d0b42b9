#include "tests/vnc/server/server_start_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/vl_net.h"
#include "vnc/vnc_server.h"

uint16_t test_startServer(std::vector<std::string> words) {
    words.insert(words.begin(), "vlserver");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    vncServerPort = 0;
    vnc_serverMain(static_cast<int>(argv.size()), argv.data());
    if (pVlServerCleint == nullptr || pVlServerCleint->srvSock[0] == -1) {
        return 0;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(pVlServerCleint->srvSock[0], reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}
