// Port table and service loop.
//
// The calls the loop makes to a PortHandler:
//   (slot, table, PORT_READABLE)  the slot's client is readable.  Answer 0
//                                 ends the connection: "Connection %d
//                                 Shudown.\n", then (slot, null, PORT_NOTIFY),
//                                 then the client is closed.
//   (slot, table, PORT_NOTIFY)    TCP: before the accept (cliSock still -1)
//                                 and again after it (cliSock set, after
//                                 "Calling handler\n").  UDP: the socket is
//                                 readable; the loop reads nothing from it.
//   (-1, null, PORT_NOTIFY)       from the loop: a newcomer waits while the
//                                 slot has a client.  Non-zero replaces the
//                                 client, 0 turns the newcomer away.  From
//                                 vl_netDeinit: the port was closed.
//   (slot, null, PORT_NOTIFY)     the slot's client is about to be closed.
//   (slot, table, PORT_TICK)      more than 49 ms since the last tick; for
//                                 each slot with a client and each open UDP
//                                 slot, in slot order.
// Every table field is read afresh at each use, so a callback that closes
// its own client (storing -1 in cliSock) changes the rest of the iteration.
#include "net/vl_net.h"

#include "common/vl_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

ServerPortTable* pVlServerCleint = nullptr;
uint16_t winsockStarted = 0;

namespace {

// Millisecond clock value of the last tick; never reset, so it outlives the
// table.
uint32_t lastTickTime = 0;

VlClock clockOverride = nullptr;

// The read set never holds more than this many sockets (the table supplies
// at most 16).
constexpr int READ_SET_LIMIT = 64;
constexpr int LOOP_WAIT_MS = 50;
constexpr uint32_t TICK_THRESHOLD_MS = 49;

uint32_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t clockMs() { return clockOverride != nullptr ? clockOverride() : monotonicMs(); }

// A slot without a callback skips its calls; they count as an answer of 0.
int32_t callHandler(int32_t slot, ServerPortTable* table, PortEvent event, int32_t handlerSlot) {
    PortHandler handler = pVlServerCleint->handler[handlerSlot];
    if (handler == nullptr) {
        return 0;
    }
    return handler(slot, table, event);
}

struct ReadSet {
    pollfd fds[READ_SET_LIMIT];
    int count = 0;

    void add(int32_t sock) {
        if (sock < 0 || count >= READ_SET_LIMIT) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd == sock) {
                return;
            }
        }
        fds[count].fd = sock;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        ++count;
    }

    // Like FD_ISSET on the set select() hands back: looked up by socket
    // value.  End of stream and socket errors count as readable, as with
    // select(); a descriptor that is not open does not.
    bool isReady(int32_t sock) const {
        if (sock < 0) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd == sock) {
                return (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            }
        }
        return false;
    }
};

void closeSocket(int32_t sock) {
    if (sock >= 0) {
        close(sock);
    }
}

// Drops the slot's client after a PORT_READABLE answer of 0.
void dropClient(int32_t slot) {
    vl_log("Connection %d Shudown.\n", pVlServerCleint->cliSock[slot]);
    callHandler(slot, nullptr, PORT_NOTIFY, slot);
    if (pVlServerCleint == nullptr) {
        return;
    }
    closeSocket(pVlServerCleint->cliSock[slot]);
    pVlServerCleint->cliSock[slot] = -1;
}

void clientPass(const ReadSet& ready) {
    for (int32_t i = 0; i < VL_MAX_PORTS && pVlServerCleint != nullptr; ++i) {
        int32_t client = pVlServerCleint->cliSock[i];
        if (client == -1 || !ready.isReady(client)) {
            continue;
        }
        if (callHandler(i, pVlServerCleint, PORT_READABLE, i) == 0 && pVlServerCleint != nullptr) {
            dropClient(i);
        }
    }
}

void acceptInto(int32_t slot) {
    callHandler(slot, pVlServerCleint, PORT_NOTIFY, slot);
    if (pVlServerCleint == nullptr || pVlServerCleint->srvSock[slot] == -1) {
        return;
    }
    pVlServerCleint->cliSock[slot] = vl_acceptClient(pVlServerCleint->srvSock[slot]);
    vl_log("pVlServerCleint->cliSock[i] %x\n", static_cast<unsigned>(pVlServerCleint->cliSock[slot]));
    if (pVlServerCleint->cliSock[slot] != -1) {
        vl_log("Calling handler\n");
        callHandler(slot, pVlServerCleint, PORT_NOTIFY, slot);
    }
}

void listeningPass(const ReadSet& ready) {
    for (int32_t i = 0; i < VL_MAX_PORTS && pVlServerCleint != nullptr; ++i) {
        if (pVlServerCleint->srvSock[i] == -1 || !ready.isReady(pVlServerCleint->srvSock[i])) {
            continue;
        }
        if (pVlServerCleint->isTcp[i] == 0) {
            callHandler(i, pVlServerCleint, PORT_NOTIFY, i);
            continue;
        }
        if (pVlServerCleint->cliSock[i] != -1) {
            if (callHandler(-1, nullptr, PORT_NOTIFY, i) != 0) {
                if (pVlServerCleint == nullptr) {
                    return;
                }
                closeSocket(pVlServerCleint->cliSock[i]);
                pVlServerCleint->cliSock[i] = -1;
            } else {
                if (pVlServerCleint == nullptr || pVlServerCleint->srvSock[i] == -1) {
                    continue;
                }
                vl_rejectClient(pVlServerCleint->srvSock[i]);
            }
        }
        if (pVlServerCleint != nullptr && pVlServerCleint->cliSock[i] == -1 &&
            pVlServerCleint->srvSock[i] != -1) {
            acceptInto(i);
        }
    }
}

void tickStep() {
    if (clockMs() - lastTickTime <= TICK_THRESHOLD_MS) {
        return;
    }
    lastTickTime = clockMs();
    for (int32_t i = 0; i < VL_MAX_PORTS && pVlServerCleint != nullptr; ++i) {
        bool served = pVlServerCleint->cliSock[i] != -1 ||
                      (pVlServerCleint->srvSock[i] != -1 && pVlServerCleint->isTcp[i] == 0);
        if (served) {
            callHandler(i, pVlServerCleint, PORT_TICK, i);
        }
    }
}

void runIteration() {
    ReadSet readSet;
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->srvSock[i] != -1) {
            readSet.add(pVlServerCleint->srvSock[i]);
        }
    }
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->cliSock[i] != -1) {
            readSet.add(pVlServerCleint->cliSock[i]);
        }
    }
    // poll() waits out the 50 ms even with an empty set, so a loop with
    // nothing to watch does not spin.
    int ready = poll(readSet.fds, static_cast<nfds_t>(readSet.count), LOOP_WAIT_MS);
    if (ready > 0) {
        clientPass(readSet);
        listeningPass(readSet);
    }
    if (pVlServerCleint != nullptr) {
        tickStep();
    }
}

void setNonBlocking(int sock) {
    int on = 1;
    ioctl(sock, FIONBIO, &on);
}

// The peer's address as dotted text.
struct PeerText {
    char text[INET_ADDRSTRLEN] = "";
    explicit PeerText(const sockaddr_in& peer) { inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text); }
};

}  // namespace

void vl_setClock(VlClock clock) { clockOverride = clock; }

void vl_netInit() {
    if (winsockStarted == 0) {
        winsockStarted = 0x0202;
    }
    if (pVlServerCleint != nullptr) {
        // A second start keeps the table it has rather than losing its sockets.
        return;
    }
    auto* table = static_cast<ServerPortTable*>(std::calloc(1, sizeof(ServerPortTable)));
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < VL_MAX_PORTS; ++i) {
        table->srvSock[i] = -1;
        table->cliSock[i] = -1;
    }
    table->stopRequested = 0;
    pVlServerCleint = table;
}

void vl_netDeinit() {
    ServerPortTable* table = pVlServerCleint;
    if (table == nullptr) {
        return;
    }
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (table->srvSock[i] == -1) {
            continue;
        }
        vl_log("close server port %d %d\n", table->srvSock[i], i);
        closeSocket(table->srvSock[i]);
        table->srvSock[i] = -1;
        if (table->handler[i] != nullptr) {
            table->handler[i](-1, nullptr, PORT_NOTIFY);
        }
    }
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (table->cliSock[i] == -1) {
            continue;
        }
        vl_log("close client socket %d %d\n", table->cliSock[i], i);
        closeSocket(table->cliSock[i]);
        table->cliSock[i] = -1;
    }
    pVlServerCleint = nullptr;
    std::free(table);
}

int32_t vl_serverSocketCreate(uint16_t port, int32_t isTcp) {
    vl_log(isTcp != 0 ? "Create TCP socket\n" : "Create UDP socket\n");
    int sock = isTcp != 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                          : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        vl_log("socket() failed");
        return -1;
    }
    setNonBlocking(sock);
    // Without this a port whose last connection is in TIME_WAIT refuses the
    // bind for a minute, and Stop followed by Start would lose port 5901.
    int reuse = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    int rc = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        vl_log("bind() failed %d %d\n", rc, errno);
        close(sock);
        return -1;
    }
    if (isTcp != 0 && listen(sock, 8) != 0) {
        vl_log("listen() failed");
        close(sock);
        return -1;
    }
    return sock;
}

int32_t vl_serverPortOpen(uint16_t port, PortHandler handler, int32_t isTcp) {
    if (pVlServerCleint == nullptr) {
        return -1;
    }
    int32_t slot = -1;
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->srvSock[i] == -1) {
            slot = i;
            break;
        }
    }
    if (slot == -1) {
        vl_log("VL: no more free ports to handle....\n");
        return -1;
    }
    pVlServerCleint->srvSock[slot] = vl_serverSocketCreate(port, isTcp);
    pVlServerCleint->port[slot] = port;
    pVlServerCleint->isTcp[slot] = isTcp;
    pVlServerCleint->handler[slot] = handler;
    vl_log("server socket %x(%d)\n", static_cast<unsigned>(pVlServerCleint->srvSock[slot]), port);
    return pVlServerCleint->srvSock[slot];
}

int32_t vl_serverPortClose(uint16_t port, PortHandler handler) {
    ServerPortTable* table = pVlServerCleint;
    int32_t slot = -1;
    for (int32_t i = 0; table != nullptr && i < VL_MAX_PORTS; ++i) {
        if (table->srvSock[i] != -1 && table->port[i] == port && table->handler[i] == handler) {
            slot = i;
            break;
        }
    }
    if (slot == -1) {
        vl_log("VL: Can't find the socket to free...\n");
        return 0;
    }
    if (table->cliSock[slot] != -1) {
        if (handler != nullptr) {
            handler(slot, nullptr, PORT_NOTIFY);
        }
        closeSocket(table->cliSock[slot]);
        table->cliSock[slot] = -1;
    }
    table->port[slot] = 0;
    table->isTcp[slot] = 0;
    table->handler[slot] = nullptr;
    closeSocket(table->srvSock[slot]);
    table->srvSock[slot] = -1;
    return 1;
}

int32_t vl_acceptClient(int32_t listenSock) {
    vl_log("accept() %d \n", listenSock);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // Linux sockets do not inherit non-blocking mode from the listening
    // socket, so the accepted one is made non-blocking here.
    int sock = accept4(listenSock, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
        vl_log("accept() failed %d\n", errno);
        return -1;
    }
    vl_log("Handling client %s(%d)\n", PeerText(peer).text, sock);
    return sock;
}

void vl_rejectClient(int32_t listenSock) {
    vl_log("reject() %d \n", listenSock);
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int sock = accept4(listenSock, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (sock < 0) {
        vl_log("accept() failed %d\n", errno);
        return;
    }
    vl_log("reject client %s(%d)\n", PeerText(peer).text, sock);
    close(sock);
}

void vl_serverRun(int32_t runUntilStopped) {
    vl_log("Starting server:\n");
    if (pVlServerCleint == nullptr) {
        return;
    }
    pVlServerCleint->stopRequested = 0;
    while (pVlServerCleint != nullptr && pVlServerCleint->stopRequested == 0) {
        runIteration();
        if (runUntilStopped == 0) {
            break;
        }
    }
}

void vl_serverStop() {
    if (pVlServerCleint != nullptr) {
        pVlServerCleint->stopRequested = 1;
    }
}

int32_t vl_clientCount(int32_t port) {
    if (pVlServerCleint == nullptr) {
        return 0;
    }
    int32_t count = 0;
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->cliSock[i] == -1) {
            continue;
        }
        if (port == 0) {
            ++count;
        } else if (pVlServerCleint->port[i] == port) {
            return 1;
        }
    }
    return count;
}
