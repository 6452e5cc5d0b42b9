// Network service layer: a table of up to 8 server ports, each with one
// client (and a list of clients held beside it) and one callback, a service loop that dispatches socket events to
// those callbacks, and the socket helpers used by the rest of the system.
//
// Everything here runs on one thread (the thread that calls vl_serverRun).
// Sockets are plain file descriptors held in signed 32-bit values; -1 means
// none.  Every socket the layer creates is non-blocking.  Error numbers in
// the diagnostic lines are errno of the failing call.
#pragma once

#include <cstdint>

constexpr int VL_MAX_PORTS = 8;

enum PortEvent : int32_t {
    PORT_READABLE = 0,  // the slot's client socket is readable (data or end of stream)
    PORT_NOTIFY = 1,    // a connection notice; see the contract in vl_server.cpp
    PORT_TICK = 2,      // the periodic tick
    PORT_NEWCOMER = 3,  // the slot's waiting newcomer was accepted or is readable
};

// Answer of a callback to the replace question (-1, null, PORT_NOTIFY)
// beside 0 (turn the newcomer away) and 1 (replace the client): accept the
// newcomer into a free entry of the slot's sideSock list, beside the client
// and the others held there (with every entry taken it is turned away like
// an answer of 0).  The callback then gets (slot, table, PORT_NEWCOMER), with
// table->eventSock naming that side client, once at the accept and whenever
// it is readable; an answer of 0 closes it.  A side client stays until the
// callback promotes it (vl_promoteBeside: it becomes the client) or closes
// it (vl_closeClient).
constexpr int32_t VL_NEWCOMER_BESIDE = 2;
// Most clients a port holds beside its client.
constexpr int32_t VL_MAX_SIDE_CLIENTS = 16;

struct ServerPortTable;

// Callback of a port slot.  slot is 0..7 or -1, table may be null; the
// combination tells the calls apart (see vl_serverRun).  A slot may have a
// null callback: its calls are skipped and count as an answer of 0.
using PortHandler = int32_t (*)(int32_t slot, ServerPortTable* table, PortEvent event);

struct ServerPortTable {
    int32_t srvSock[VL_MAX_PORTS];  // listening (TCP) or bound (UDP) socket; -1 = slot free
    int32_t port[VL_MAX_PORTS];     // port number; 0 after vl_serverPortClose
    int32_t isTcp[VL_MAX_PORTS];    // 1 = TCP listening socket, 0 = UDP socket
    int32_t cliSock[VL_MAX_PORTS];  // connected client (TCP slots only); -1 = none
    PortHandler handler[VL_MAX_PORTS];
    int32_t stopRequested;  // non-zero ends vl_serverRun(1)
    // Clients held beside the slot's client (see VL_NEWCOMER_BESIDE), in no
    // particular order; -1 = a free entry.
    int32_t sideSock[VL_MAX_PORTS][VL_MAX_SIDE_CLIENTS];
    // During a (slot, table, PORT_NEWCOMER) call: the side client it is
    // about; -1 otherwise.
    int32_t eventSock;
};

// The one port table of the process; null outside vl_netInit..vl_netDeinit.
extern ServerPortTable* pVlServerCleint;

// Once-only start-up word shared by vl_netInit and vl_localAddressFor: 0 at
// process start, 0x0202 once either has run.  BSD sockets need no start-up,
// so the word is only a flag.
extern uint16_t winsockStarted;

// Port table and service loop.
void vl_netInit();
// Closes every port and client and frees the table.  pVlServerCleint is null
// from the start of the call, so the end-of-service calls it makes to the
// callbacks find no table.  A callback inside vl_serverRun may call it: the
// iteration ends there.
void vl_netDeinit();
// Returns the slot's socket, or -1 (no free slot, or the socket could not be
// created, bound or put to listen; the slot then stays free).
int32_t vl_serverPortOpen(uint16_t port, PortHandler handler, int32_t isTcp);
// Returns 1 when a slot with this port and callback was closed, else 0.
int32_t vl_serverPortClose(uint16_t port, PortHandler handler);
// Returns a non-blocking socket bound to the port on every local address
// (SO_REUSEADDR set; listening with a backlog of 8 when TCP), or -1.
int32_t vl_serverSocketCreate(uint16_t port, int32_t isTcp);
// Accepts the waiting client; returns the new non-blocking socket, or -1.
int32_t vl_acceptClient(int32_t listenSock);
// Accepts the waiting client and closes it at once.
void vl_rejectClient(int32_t listenSock);
// One iteration (runUntilStopped 0) or iterations until vl_serverStop is
// called from a callback (non-zero).  An iteration waits up to 50 ms.
void vl_serverRun(int32_t runUntilStopped);
void vl_serverStop();

// Event-driven use of the loop.  Beside the port sockets the loop watches
// descriptors of other sources (the screen's change reports) and client
// sockets that wait for room to write (a watch's POLLOUT), and keeps the
// deadlines of their owners.  A
// front end with a loop of its own (the dialog) asks for the descriptors and
// the deadline and calls vl_serverIterate when one of them is ready.

// One iteration that waits up to waitMs (0: only what is ready now; the wait
// ends early at the deadline or on a signal) and serves what became ready:
// clients, newcomers, watched descriptors and the deadlines that have
// passed.  It ticks only when `tick` is non-zero and more than 49 ms
// have passed since the last tick, so that tick-counted behaviour follows
// the front end's timer, not the events.  Prints nothing.
void vl_serverIterate(int32_t waitMs, int32_t tick);

// Called when a watched descriptor is ready for what the watch asks
// (events: the poll() flags that came, POLLIN, POLLOUT, POLLHUP, POLLERR),
// with the context given to vl_watchDescriptor.  For POLLIN the callback
// must drain what made the descriptor readable.
using VlWatchHandler = void (*)(int32_t fd, int16_t events, void* context);
// Up to VL_MAX_WATCHES descriptors, each with the events it waits for
// (POLLIN and/or POLLOUT); watching one again replaces its callback.  A
// client socket may be watched for POLLOUT (room to write) while its slot
// serves its reads; closing it through the layer ends the watch.  Returns 1,
// or 0 when fd is negative or no entry is free.
// A browser viewer of the web port takes two, an engine viewer waiting for
// room to write one: 64 leaves room for the engine's most viewers.
constexpr int32_t VL_MAX_WATCHES = 64;
int32_t vl_watchDescriptor(int32_t fd, int16_t events, VlWatchHandler handler, void* context);
// Changes what a watched descriptor waits for: a wait for room to write is
// its POLLOUT bit.
void vl_setWatchEvents(int32_t fd, int16_t events);
// What the watch on fd waits for; 0 when fd is not watched.
int16_t vl_watchEvents(int32_t fd);
void vl_unwatchDescriptor(int32_t fd);

// Hands a connected, non-blocking descriptor to the TCP port's slot as if
// its listening socket had just accepted it (the replace question, the
// accept calls, PORT_NEWCOMER for one held beside the client), with no
// peer filter applied: the caller has already admitted it.  The layer owns
// fd from the call on.  Returns 1 when the slot took it, 0 when it was
// closed (no such port, or the slot turned it away).
int32_t vl_adoptClient(uint16_t port, int32_t fd);

// Closes the client socket sock and clears the slot of table that holds it
// (as its client or in its side list, with any watch on it); table null
// means the process's table.  With a
// table, a number that no slot holds is left alone: it may already belong to
// another descriptor.  Without any table the socket is closed as it is.
// Only the network layer closes client sockets; a port's callback asks for
// it here.
void vl_closeClient(ServerPortTable* table, int32_t sock);
// The side client sock of the slot becomes its client: a client still there
// is closed (with any watch on it).  Returns sock, or -1 when the slot holds
// no such side client.
int32_t vl_promoteBeside(ServerPortTable* table, int32_t slot, int32_t sock);
// Whether the slot holds sock in its side list.
bool vl_holdsBeside(const ServerPortTable* table, int32_t slot, int32_t sock);

// Deadlines: handler(context) is called from the first iteration that runs
// at least delayMs from now.  Each owner (a handler with its context) holds
// at most one; setting it again moves it.  Up to VL_MAX_DEADLINES owners;
// returns 1, or 0 when handler is null or no entry is free.
using VlDeadlineHandler = void (*)(void* context);
constexpr int32_t VL_MAX_DEADLINES = 4;
int32_t vl_setDeadline(int32_t delayMs, VlDeadlineHandler handler, void* context);
void vl_clearDeadline(VlDeadlineHandler handler, void* context);

// What a front end's own loop must watch for the next vl_serverIterate:
// fills up to max entries (fd, events as poll() flags POLLIN / POLLOUT) and
// returns how many; *deadlineMs gets the time to the nearest deadline (0
// when it is due, -1 when none).
struct VlWatchedDescriptor {
    int32_t fd;
    int16_t events;
};
int32_t vl_loopDescriptors(VlWatchedDescriptor* out, int32_t max, int32_t* deadlineMs);

// The service loop's millisecond clock (the one vl_setClock replaces).
uint32_t vl_nowMs();
// port 0: the number of slots that have a client; else 1 when a slot with a
// client has that port, 0 otherwise.
int32_t vl_clientCount(int32_t port);

// Socket helpers.

// Waits up to 1 s and 500 us for the socket to become writable.
// Returns 1 writable; 0 not ready ("not ready in send socket %d\n"); -1 error
// on the socket, such as a failed connect, or no socket (-1) at all
// ("error in send socket %d\n").
int32_t vl_waitWritable(int32_t sock);

// Sends length bytes of buffer on a (non-blocking) TCP socket; flags are
// passed to send(), which never raises SIGPIPE.
//  - First a writability wait; when it fails (0 or -1) the result is 0 and
//    nothing is sent.  With length 0 nothing is sent either: result 0.
//  - Then sends until everything is written.  Whenever the socket buffer is
//    full it waits for writability again (each wait bounded by 1 s 500 us):
//      * a wait that times out ends the call with the count sent so far;
//      * a socket error (failed send or error found by the wait) gives -1.
// The result is thus length on success, -1 on error, and otherwise the
// count actually sent.  A result other than length after a non-zero count
// leaves part of a message on the wire: callers treat it as a broken
// connection.
int32_t vl_sendData(int32_t sock, const void* buffer, int32_t length, int32_t flags);

// Opens a non-blocking IPv4 TCP connection to address:port (host byte order).
// Returns the socket when the connection is made or under way, else -1
// (with "vl_tcpSocketCreate socket=%d connect error=%d\n" when connect fails).
// Address 0 (an unresolved name) fails that way with EADDRNOTAVAIL rather
// than reach this host.  The first vl_sendData on the socket waits for the
// connection.
int32_t vl_tcpSocketCreate(uint32_t address, uint16_t port);

// Resolves a host name or dotted text to its first IPv4 address (host byte
// order); 0 on failure, with "vl_dnsResolve error %d for %s %p\n" giving the
// getaddrinfo error code, the name and the result list pointer (or null).
uint32_t vl_dnsResolve(const char* name);

// Returns an unbound, blocking UDP socket, or -1.
int32_t vl_udpSocketCreate();

// buffer holds the receiver's dotted address on entry and this host's
// address on the receiver's /24 network on return (empty when none); it must
// hold at least 70 bytes.  The host's IPv4 addresses come from the interfaces
// that are up, in the system's order (loopback included), or from resolving
// the host's own name when none can be listed.
void vl_localAddressFor(char* buffer);

// The choice made by vl_localAddressFor, over a given list of local dotted
// address texts: buffer holds the receiver's text on entry (a text of 70
// characters or more matches nothing) and, on return, the first address
// whose first three dotted fields, with the third dot, are the same text as
// the receiver's; empty when none.
void vl_pickLocalAddress(char* buffer, const char* const* addresses, int32_t count);

// Peer filter: while one is set for a port, a connection to it from any
// IPv4 address other than allowedAddress (host byte order) is accepted and
// closed at once with "reject() %d \n" and "reject client %s(%d)\n"; the
// slot's client is not touched and the callback is not asked.  An allowed
// newcomer goes on as usual.  Address 0 removes the port's filter.  Filters
// outlive vl_netInit/vl_netDeinit; up to VL_MAX_PORTS ports have one.
// Returns 1 when the filter was set or removed, 0 when it could not be set
// (port 0, or every entry taken by other ports): the port is then open to
// every address.
int32_t vl_setPeerFilter(uint16_t port, uint32_t allowedAddress);

// Test seam: the millisecond clock of the service loop's tick.  Null restores
// the default, CLOCK_MONOTONIC in milliseconds truncated to 32 bits.
using VlClock = uint32_t (*)();
void vl_setClock(VlClock clock);

// Keeps what waits below a viewer's socket small: sets TCP_NOTSENT_LOWAT to
// bytes, so that the socket takes more data, and reports itself writable
// (POLLOUT), only while fewer than bytes of what was written are still
// unsent.  A sender that makes its next update when the socket is writable
// then makes it from the newest picture as the previous one leaves, instead
// of queueing whole updates in the kernel.  Returns 1 when set; 0 when the
// socket refused it, with "vl_setSendLowWater socket=%d bytes=%d error=%d\n".
int32_t vl_setSendLowWater(int32_t sock, int32_t bytes);
