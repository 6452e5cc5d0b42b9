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
//                                 slot has a client.  VL_NEWCOMER_BESIDE
//                                 holds it beside the client, other non-zero
//                                 answers replace the client, 0 turns the
//                                 newcomer away.  From vl_netDeinit: the
//                                 port was closed.
//   (slot, table, PORT_NEWCOMER)  a client held beside the slot's client
//                                 (table->eventSock) was accepted, or is
//                                 readable.  0 closes it.
//   (slot, null, PORT_NOTIFY)     the slot's client is about to be closed.
//   (slot, table, PORT_TICK)      more than 49 ms since the last tick; for
//                                 each slot with a client and each open UDP
//                                 slot, in slot order.
// Every table field is read afresh at each use, so a callback that closes
// its own client (storing -1 in cliSock) changes the rest of the iteration.
// A callback that ends the service (vl_netDeinit) ends the iteration.
#include "net/vl_net.h"

#include "common/vl_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

ServerPortTable* pVlServerCleint = nullptr;
uint16_t winsockStarted = 0;

namespace {

// A descriptor of another source the loop watches.
struct Watch {
    int32_t fd = -1;
    int16_t events = 0;  // POLLIN and/or POLLOUT
    VlWatchHandler handler = nullptr;
    void* context = nullptr;
};

// A deadline of one owner (its handler and context).
struct Deadline {
    VlDeadlineHandler handler = nullptr;
    void* context = nullptr;
    uint32_t at = 0;
};

// The loop's own state, apart from the port table; it outlives the table.
struct VlLoop {
    // Millisecond clock value of the last tick; never reset.
    uint32_t lastTickTime = 0;
    VlClock clockOverride = nullptr;
    // Counts vl_netDeinit calls.  An iteration remembers the count it
    // started with: a callback that ends the service (and maybe starts a new
    // one) ends the iteration, whose ready set belongs to sockets that are
    // gone.
    uint32_t tableGeneration = 0;
    uint32_t iterationGeneration = 0;
    Watch watches[VL_MAX_WATCHES];
    Deadline deadlines[VL_MAX_DEADLINES];
};
VlLoop vlLoop;


// Whether the table this iteration started with is still in place.
bool tableKept()
{
    return pVlServerCleint != nullptr && vlLoop.tableGeneration == vlLoop.iterationGeneration;
}

// The poll set never holds more than this many descriptors (the table
// supplies its listening sockets, clients and side clients, the watches
// VL_MAX_WATCHES).
constexpr int READ_SET_LIMIT = VL_MAX_PORTS * (2 + VL_MAX_SIDE_CLIENTS) + VL_MAX_WATCHES;
constexpr int LOOP_WAIT_MS = 50;
constexpr uint32_t TICK_THRESHOLD_MS = 49;

uint32_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t clockMs()
{
    return vlLoop.clockOverride != nullptr ? vlLoop.clockOverride() : monotonicMs();
}

// A slot without a callback skips its calls; they count as an answer of 0.
int32_t callHandler(int32_t slot, ServerPortTable* table, PortEvent event, int32_t handlerSlot)
{
    PortHandler handler = pVlServerCleint->handler[handlerSlot];
    if (handler == nullptr) {
        return 0;
    }
    return handler(slot, table, event);
}

struct ReadSet {
    pollfd fds[READ_SET_LIMIT];
    int count = 0;

    void add(int32_t sock, int16_t events = POLLIN)
    {
        if (sock < 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd == sock) {
                fds[i].events = static_cast<int16_t>(fds[i].events | events);
                return;
            }
        }
        if (count >= READ_SET_LIMIT) {
            return;
        }
        fds[count].fd = sock;
        fds[count].events = events;
        fds[count].revents = 0;
        ++count;
    }

    int16_t revents(int32_t sock) const
    {
        if (sock < 0) {
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd == sock) {
                return fds[i].revents;
            }
        }
        return 0;
    }

    // Like FD_ISSET on the set select() hands back: looked up by socket
    // value.  End of stream and socket errors count as readable, as with
    // select(); a descriptor that is not open does not.
    bool isReady(int32_t sock) const { return (revents(sock) & (POLLIN | POLLHUP | POLLERR)) != 0; }
};


// Milliseconds until the nearest deadline: 0 when due, -1 without one.
int32_t deadlineWait()
{
    int32_t wait = -1;
    const uint32_t now = clockMs();
    for (const Deadline& d : vlLoop.deadlines) {
        if (d.handler == nullptr) {
            continue;
        }
        const int32_t left = static_cast<int32_t>(d.at - now);
        const int32_t due = left > 0 ? left : 0;
        wait = wait < 0 || due < wait ? due : wait;
    }
    return wait;
}

void closeSocket(int32_t sock)
{
    if (sock >= 0) {
        close(sock);
    }
}

// A client socket goes with any watch on it (a wait for room to write), so
// that a later descriptor with the same number is not taken for it.
void closeClientSocket(int32_t sock)
{
    if (sock >= 0) {
        vl_unwatchDescriptor(sock);
        close(sock);
    }
}

// Drops the slot's client after a PORT_READABLE answer of 0.
void dropClient(int32_t slot)
{
    vl_log("Connection %d Shudown.\n", pVlServerCleint->cliSock[slot]);
    callHandler(slot, nullptr, PORT_NOTIFY, slot);
    if (!tableKept()) {
        return;
    }
    closeClientSocket(pVlServerCleint->cliSock[slot]);
    pVlServerCleint->cliSock[slot] = -1;
}

// Closes the side client sock of the slot, when the slot still holds it.
void dropSide(int32_t slot, int32_t sock)
{
    for (int32_t& side : pVlServerCleint->sideSock[slot]) {
        if (side == sock && sock != -1) {
            closeClientSocket(side);
            side = -1;
        }
    }
}

// Calls the slot's PORT_NEWCOMER about side client sock; an answer of 0
// closes it (when the call left it held).
void serveSide(int32_t slot, int32_t sock)
{
    pVlServerCleint->eventSock = sock;
    const int32_t answer = callHandler(slot, pVlServerCleint, PORT_NEWCOMER, slot);
    if (!tableKept()) {
        return;
    }
    pVlServerCleint->eventSock = -1;
    if (answer == 0) {
        dropSide(slot, sock);
    }
}

void clientPass(const ReadSet& ready)
{
    for (int32_t i = 0; i < VL_MAX_PORTS && tableKept(); ++i) {
        int32_t client = pVlServerCleint->cliSock[i];
        if (client == -1 || !ready.isReady(client)) {
            continue;
        }
        if (callHandler(i, pVlServerCleint, PORT_READABLE, i) == 0 && tableKept()) {
            dropClient(i);
        }
    }
    for (int32_t i = 0; i < VL_MAX_PORTS && tableKept(); ++i) {
        // A copy: the calls may promote, close or add side clients.
        int32_t sides[VL_MAX_SIDE_CLIENTS];
        std::memcpy(sides, pVlServerCleint->sideSock[i], sizeof sides);
        for (int32_t sock : sides) {
            if (!tableKept()) {
                return;
            }
            if (sock != -1 && ready.isReady(sock) && vl_holdsBeside(pVlServerCleint, i, sock)) {
                serveSide(i, sock);
            }
        }
    }
}

// Accepts the newcomer into a free entry of the slot's side list; with none
// free it is turned away.
void holdBeside(int32_t slot)
{
    int32_t* entry = nullptr;
    for (int32_t& side : pVlServerCleint->sideSock[slot]) {
        if (side == -1) {
            entry = &side;
            break;
        }
    }
    if (entry == nullptr) {
        vl_rejectClient(pVlServerCleint->srvSock[slot]);
        return;
    }
    const int32_t sock = vl_acceptClient(pVlServerCleint->srvSock[slot]);
    *entry = sock;
    if (sock != -1) {
        serveSide(slot, sock);
    }
}

// Whether the slot holds any side client.
bool holdsAnySide(int32_t slot)
{
    for (int32_t side : pVlServerCleint->sideSock[slot]) {
        if (side != -1) {
            return true;
        }
    }
    return false;
}

// Closes every side client of the table's slot.
void closeSides(ServerPortTable* table, int32_t slot)
{
    for (int32_t& side : table->sideSock[slot]) {
        closeClientSocket(side);
        side = -1;
    }
}

void acceptInto(int32_t slot)
{
    callHandler(slot, pVlServerCleint, PORT_NOTIFY, slot);
    if (!tableKept() || pVlServerCleint->srvSock[slot] == -1) {
        return;
    }
    pVlServerCleint->cliSock[slot] = vl_acceptClient(pVlServerCleint->srvSock[slot]);
    vl_log("pVlServerCleint->cliSock[i] %x\n",
           static_cast<unsigned>(pVlServerCleint->cliSock[slot]));
    if (pVlServerCleint->cliSock[slot] != -1) {
        vl_log("Calling handler\n");
        callHandler(slot, pVlServerCleint, PORT_NOTIFY, slot);
    }
}

bool admitPeer(int32_t slot);
void dropHeldPeer();

// A TCP slot's listening socket is readable: the replace question when the
// slot has a client, then the accept when it has none (now).
void serveNewcomer(int32_t slot)
{
    if (pVlServerCleint->cliSock[slot] != -1) {
        const int32_t answer = callHandler(-1, nullptr, PORT_NOTIFY, slot);
        if (answer == VL_NEWCOMER_BESIDE) {
            if (tableKept() && pVlServerCleint->srvSock[slot] != -1) {
                holdBeside(slot);
            }
            return;
        }
        if (answer != 0) {
            if (!tableKept()) {
                return;
            }
            closeClientSocket(pVlServerCleint->cliSock[slot]);
            pVlServerCleint->cliSock[slot] = -1;
        } else {
            if (!tableKept() || pVlServerCleint->srvSock[slot] == -1) {
                return;
            }
            vl_rejectClient(pVlServerCleint->srvSock[slot]);
        }
    }
    if (pVlServerCleint->cliSock[slot] == -1 && pVlServerCleint->srvSock[slot] != -1) {
        acceptInto(slot);
    }
}

void listeningPass(const ReadSet& ready)
{
    for (int32_t i = 0; i < VL_MAX_PORTS && tableKept(); ++i) {
        if (pVlServerCleint->srvSock[i] == -1 || !ready.isReady(pVlServerCleint->srvSock[i])) {
            continue;
        }
        if (pVlServerCleint->isTcp[i] == 0) {
            callHandler(i, pVlServerCleint, PORT_NOTIFY, i);
            continue;
        }
        if (admitPeer(i)) {
            serveNewcomer(i);
        }
        // A newcomer the filter let through but nobody took (the callback
        // closed the port, or ended the service) is not kept open.
        dropHeldPeer();
    }
}

void tickStep()
{
    if (clockMs() - vlLoop.lastTickTime <= TICK_THRESHOLD_MS) {
        return;
    }
    vlLoop.lastTickTime = clockMs();
    for (int32_t i = 0; i < VL_MAX_PORTS && tableKept(); ++i) {
        bool served = pVlServerCleint->cliSock[i] != -1 || holdsAnySide(i) ||
                      (pVlServerCleint->srvSock[i] != -1 && pVlServerCleint->isTcp[i] == 0);
        if (served) {
            callHandler(i, pVlServerCleint, PORT_TICK, i);
        }
    }
}

void watchPass(const ReadSet& ready)
{
    for (Watch& watch : vlLoop.watches) {
        if (watch.fd < 0 || watch.handler == nullptr) {
            continue;
        }
        const int16_t events =
            static_cast<int16_t>(ready.revents(watch.fd) & (watch.events | POLLHUP | POLLERR));
        if (events != 0) {
            watch.handler(watch.fd, events, watch.context);
        }
    }
}

void deadlinePass()
{
    const uint32_t now = clockMs();
    for (Deadline& d : vlLoop.deadlines) {
        if (d.handler != nullptr && static_cast<int32_t>(d.at - now) <= 0) {
            const Deadline due = d;
            d = Deadline{};
            due.handler(due.context);
        }
    }
}

// Fills the poll set: listening sockets, clients, watched descriptors (a
// client's wait for room to write among them).
void fillPollSet(ReadSet* set)
{
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->srvSock[i] != -1) {
            set->add(pVlServerCleint->srvSock[i]);
        }
    }
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (pVlServerCleint->cliSock[i] != -1) {
            set->add(pVlServerCleint->cliSock[i]);
        }
        for (int32_t side : pVlServerCleint->sideSock[i]) {
            if (side != -1) {
                set->add(side);
            }
        }
    }
    for (const Watch& watch : vlLoop.watches) {
        if (watch.fd >= 0) {
            set->add(watch.fd, watch.events);
        }
    }
}

void runIteration(int32_t waitMs, bool tick)
{
    vlLoop.iterationGeneration = vlLoop.tableGeneration;
    ReadSet readSet;
    fillPollSet(&readSet);
    const int32_t untilDeadline = deadlineWait();
    if (untilDeadline >= 0 && untilDeadline < waitMs) {
        waitMs = untilDeadline;
    }
    // poll() waits out its time even with an empty set, so a loop with
    // nothing to watch does not spin.
    int ready = poll(readSet.fds, static_cast<nfds_t>(readSet.count), waitMs);
    if (ready > 0) {
        clientPass(readSet);
        if (tableKept()) {
            listeningPass(readSet);
        }
        watchPass(readSet);
    }
    deadlinePass();
    if (tick && tableKept()) {
        tickStep();
    }
}

void setNonBlocking(int sock)
{
    int on = 1;
    ioctl(sock, FIONBIO, &on);
}

// The peer's address as dotted text.
struct PeerText {
    char text[INET_ADDRSTRLEN] = "";
    explicit PeerText(const sockaddr_in& peer)
    {
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
};

// Peer filters: the one address (host byte order) allowed on a port.  An
// entry with port 0 is unused.  They outlive the table.
struct PeerFilter {
    uint16_t port;
    uint32_t allowed;
};
PeerFilter peerFilters[VL_MAX_PORTS] = {};

// A newcomer that the filter has already accepted and let through; the
// accept (or reject) that follows in the same pass takes it instead of
// accepting anew.
struct HeldPeer {
    int32_t listenSock = -1;
    int32_t sock = -1;
    sockaddr_in peer{};
};
HeldPeer heldPeer;

uint32_t filterFor(int32_t port)
{
    for (const PeerFilter& filter : peerFilters) {
        if (filter.port != 0 && filter.port == port) {
            return filter.allowed;
        }
    }
    return 0;
}

// Accepts one waiting connection.  Linux sockets do not inherit non-blocking
// mode from the listening socket, so it is asked for here.
int acceptWaiting(int32_t listenSock, sockaddr_in* peer)
{
    socklen_t peerLength = sizeof *peer;
    return accept4(listenSock, reinterpret_cast<sockaddr*>(peer), &peerLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The newcomer on the listening socket for vl_acceptClient and
// vl_rejectClient: the one the peer filter holds, else a fresh accept.  A
// failed accept prints its line and gives -1.
int32_t takeNewcomer(int32_t listenSock, sockaddr_in* peer)
{
    int32_t sock = -1;
    if (heldPeer.sock >= 0 && heldPeer.listenSock == listenSock) {
        sock = heldPeer.sock;
        *peer = heldPeer.peer;
        heldPeer = HeldPeer{};
    } else {
        sock = acceptWaiting(listenSock, peer);
    }
    if (sock < 0) {
        vl_log("accept() failed %d\n", errno);
        return -1;
    }
    return sock;
}

// With a filter on the slot's port, accepts the newcomer at once: one from
// another address is turned away through vl_rejectClient, without the
// replace question, so the slot's client stays; an allowed one is held for
// the accept or reject that follows.  A failed accept leaves the usual path
// to meet (and report) the failure.  Returns false when nothing is left to
// do.
bool admitPeer(int32_t slot)
{
    const uint32_t allowed = filterFor(pVlServerCleint->port[slot]);
    if (allowed == 0) {
        return true;
    }
    const int32_t listenSock = pVlServerCleint->srvSock[slot];
    sockaddr_in peer{};
    const int sock = acceptWaiting(listenSock, &peer);
    if (sock < 0) {
        return true;
    }
    heldPeer = HeldPeer{listenSock, sock, peer};
    if (ntohl(peer.sin_addr.s_addr) != allowed) {
        vl_rejectClient(listenSock);
        return false;
    }
    return true;
}

// Closes a held newcomer that nobody took.
void dropHeldPeer()
{
    if (heldPeer.sock >= 0) {
        close(heldPeer.sock);
    }
    heldPeer = HeldPeer{};
}

}  // namespace

int32_t vl_adoptClient(uint16_t port, int32_t fd)
{
    if (fd < 0 || pVlServerCleint == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    int32_t slot = -1;
    for (int32_t i = 0; i < VL_MAX_PORTS && slot < 0; ++i) {
        if (pVlServerCleint->srvSock[i] != -1 && pVlServerCleint->isTcp[i] != 0 &&
            pVlServerCleint->port[i] == port) {
            slot = i;
        }
    }
    if (slot < 0) {
        close(fd);
        return 0;
    }
    // The descriptor stands in for the next accept on the port: the slot's
    // callback meets it as it meets an accepted connection, without the
    // peer filter.  One that nobody took is closed.
    vl_log("adopt client %d on port %u\n", fd, static_cast<unsigned>(port));
    const HeldPeer saved = heldPeer;
    sockaddr_in none{};
    none.sin_family = AF_INET;
    heldPeer = HeldPeer{pVlServerCleint->srvSock[slot], fd, none};
    serveNewcomer(slot);
    dropHeldPeer();
    heldPeer = saved;
    if (pVlServerCleint == nullptr) {
        return 0;
    }
    if (pVlServerCleint->cliSock[slot] == fd) {
        return 1;
    }
    for (int32_t side : pVlServerCleint->sideSock[slot]) {
        if (side == fd) {
            return 1;
        }
    }
    return 0;
}

void vl_setClock(VlClock clock) { vlLoop.clockOverride = clock; }

void vl_netInit()
{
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
        for (int32_t& side : table->sideSock[i]) {
            side = -1;
        }
    }
    table->eventSock = -1;
    table->stopRequested = 0;
    pVlServerCleint = table;
}

void vl_netDeinit()
{
    ServerPortTable* table = pVlServerCleint;
    if (table == nullptr) {
        return;
    }
    // The module has no table from here on: a callback called below that
    // ends the service again, or starts a new one, cannot reach this table.
    pVlServerCleint = nullptr;
    ++vlLoop.tableGeneration;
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
        closeSides(table, i);
        if (table->cliSock[i] == -1) {
            continue;
        }
        vl_log("close client socket %d %d\n", table->cliSock[i], i);
        closeClientSocket(table->cliSock[i]);
        table->cliSock[i] = -1;
    }
    std::free(table);
}

int32_t vl_serverSocketCreate(uint16_t port, int32_t isTcp)
{
    vl_log(isTcp != 0 ? "Create TCP socket\n" : "Create UDP socket\n");
    int sock = isTcp != 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                          : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        vl_log("socket() failed\n");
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
        vl_log("listen() failed\n");
        close(sock);
        return -1;
    }
    return sock;
}

int32_t vl_serverPortOpen(uint16_t port, PortHandler handler, int32_t isTcp)
{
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

int32_t vl_serverPortClose(uint16_t port, PortHandler handler)
{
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
            const uint32_t generation = vlLoop.tableGeneration;
            handler(slot, nullptr, PORT_NOTIFY);
            if (vlLoop.tableGeneration != generation) {
                // The callback ended the service, which closed the slot.
                return 1;
            }
        }
        closeClientSocket(table->cliSock[slot]);
        table->cliSock[slot] = -1;
    }
    closeSides(table, slot);
    table->port[slot] = 0;
    table->isTcp[slot] = 0;
    table->handler[slot] = nullptr;
    closeSocket(table->srvSock[slot]);
    table->srvSock[slot] = -1;
    return 1;
}

int32_t vl_setPeerFilter(uint16_t port, uint32_t allowedAddress)
{
    if (port == 0) {
        return 0;
    }
    PeerFilter* entry = nullptr;
    for (PeerFilter& filter : peerFilters) {
        if (filter.port == port) {
            entry = &filter;
            break;
        }
    }
    for (PeerFilter& filter : peerFilters) {
        if (entry == nullptr && filter.port == 0) {
            entry = &filter;
        }
    }
    if (entry == nullptr) {
        // No room: fine when the port was to have no filter anyway.
        return allowedAddress == 0 ? 1 : 0;
    }
    *entry = allowedAddress != 0 ? PeerFilter{port, allowedAddress} : PeerFilter{};
    return 1;
}

int32_t vl_acceptClient(int32_t listenSock)
{
    vl_log("accept() %d \n", listenSock);
    sockaddr_in peer{};
    const int32_t sock = takeNewcomer(listenSock, &peer);
    if (sock >= 0) {
        vl_log("Handling client %s(%d)\n", PeerText(peer).text, sock);
    }
    return sock;
}

void vl_rejectClient(int32_t listenSock)
{
    vl_log("reject() %d \n", listenSock);
    sockaddr_in peer{};
    const int32_t sock = takeNewcomer(listenSock, &peer);
    if (sock >= 0) {
        vl_log("reject client %s(%d)\n", PeerText(peer).text, sock);
        close(sock);
    }
}

void vl_serverRun(int32_t runUntilStopped)
{
    vl_log("Starting server:\n");
    if (pVlServerCleint == nullptr) {
        return;
    }
    pVlServerCleint->stopRequested = 0;
    while (pVlServerCleint != nullptr && pVlServerCleint->stopRequested == 0) {
        runIteration(LOOP_WAIT_MS, true);
        if (runUntilStopped == 0) {
            break;
        }
    }
}

void vl_serverStop()
{
    if (pVlServerCleint != nullptr) {
        pVlServerCleint->stopRequested = 1;
    }
}

int32_t vl_clientCount(int32_t port)
{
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

void vl_serverIterate(int32_t waitMs, int32_t tick)
{
    if (waitMs < 0) {
        waitMs = 0;
    }
    if (pVlServerCleint == nullptr) {
        // Without a table only the other sources are served.
        ReadSet readSet;
        for (const Watch& watch : vlLoop.watches) {
            if (watch.fd >= 0) {
                readSet.add(watch.fd, watch.events);
            }
        }
        const int32_t untilDeadline = deadlineWait();
        if (untilDeadline >= 0 && untilDeadline < waitMs) {
            waitMs = untilDeadline;
        }
        if (poll(readSet.fds, static_cast<nfds_t>(readSet.count), waitMs) > 0) {
            watchPass(readSet);
        }
        deadlinePass();
        return;
    }
    runIteration(waitMs, tick != 0);
}

int32_t vl_watchDescriptor(int32_t fd, int16_t events, VlWatchHandler handler, void* context)
{
    if (fd < 0) {
        return 0;
    }
    Watch* entry = nullptr;
    for (Watch& watch : vlLoop.watches) {
        if (watch.fd == fd) {
            entry = &watch;
            break;
        }
    }
    for (Watch& watch : vlLoop.watches) {
        if (entry == nullptr && watch.fd < 0) {
            entry = &watch;
        }
    }
    if (entry == nullptr) {
        return 0;
    }
    entry->fd = fd;
    entry->events = events;
    entry->handler = handler;
    entry->context = context;
    return 1;
}

void vl_setWatchEvents(int32_t fd, int16_t events)
{
    for (Watch& watch : vlLoop.watches) {
        if (watch.fd == fd && fd >= 0) {
            watch.events = events;
        }
    }
}

int16_t vl_watchEvents(int32_t fd)
{
    for (const Watch& watch : vlLoop.watches) {
        if (watch.fd == fd && fd >= 0) {
            return watch.events;
        }
    }
    return 0;
}

void vl_unwatchDescriptor(int32_t fd)
{
    for (Watch& watch : vlLoop.watches) {
        if (watch.fd == fd) {
            watch = Watch{};
        }
    }
}

void vl_closeClient(ServerPortTable* table, int32_t sock)
{
    if (sock < 0) {
        return;
    }
    if (table == nullptr) {
        table = pVlServerCleint;
    }
    if (table == nullptr) {
        closeClientSocket(sock);
        return;
    }
    for (int32_t i = 0; i < VL_MAX_PORTS; ++i) {
        if (table->cliSock[i] == sock) {
            closeClientSocket(sock);
            table->cliSock[i] = -1;
            return;
        }
        for (int32_t& side : table->sideSock[i]) {
            if (side == sock) {
                closeClientSocket(sock);
                side = -1;
                return;
            }
        }
    }
}

bool vl_holdsBeside(const ServerPortTable* table, int32_t slot, int32_t sock)
{
    if (table == nullptr || slot < 0 || slot >= VL_MAX_PORTS || sock < 0) {
        return false;
    }
    for (int32_t side : table->sideSock[slot]) {
        if (side == sock) {
            return true;
        }
    }
    return false;
}

int32_t vl_promoteBeside(ServerPortTable* table, int32_t slot, int32_t sock)
{
    if (!vl_holdsBeside(table, slot, sock)) {
        return -1;
    }
    for (int32_t& side : table->sideSock[slot]) {
        if (side == sock) {
            side = -1;
        }
    }
    closeClientSocket(table->cliSock[slot]);
    table->cliSock[slot] = sock;
    return sock;
}

int32_t vl_setDeadline(int32_t delayMs, VlDeadlineHandler handler, void* context)
{
    if (handler == nullptr) {
        return 0;
    }
    Deadline* entry = nullptr;
    for (Deadline& d : vlLoop.deadlines) {
        if (d.handler == handler && d.context == context) {
            entry = &d;
            break;
        }
    }
    for (Deadline& d : vlLoop.deadlines) {
        if (entry == nullptr && d.handler == nullptr) {
            entry = &d;
        }
    }
    if (entry == nullptr) {
        return 0;
    }
    entry->handler = handler;
    entry->context = context;
    entry->at = clockMs() + static_cast<uint32_t>(delayMs > 0 ? delayMs : 0);
    return 1;
}

void vl_clearDeadline(VlDeadlineHandler handler, void* context)
{
    for (Deadline& d : vlLoop.deadlines) {
        if (d.handler == handler && d.context == context) {
            d = Deadline{};
        }
    }
}

int32_t vl_loopDescriptors(VlWatchedDescriptor* out, int32_t max, int32_t* deadlineMs)
{
    int32_t count = 0;
    if (pVlServerCleint != nullptr) {
        ReadSet set;
        fillPollSet(&set);
        for (int i = 0; i < set.count && count < max; ++i) {
            out[count++] = VlWatchedDescriptor{set.fds[i].fd, set.fds[i].events};
        }
    } else {
        for (const Watch& watch : vlLoop.watches) {
            if (watch.fd >= 0 && count < max) {
                out[count++] = VlWatchedDescriptor{watch.fd, watch.events};
            }
        }
    }
    if (deadlineMs != nullptr) {
        *deadlineMs = deadlineWait();
    }
    return count;
}

uint32_t vl_nowMs() { return clockMs(); }
