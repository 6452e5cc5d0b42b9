// Network service layer: a table of up to 8 server ports, each with one
// client and one callback, a service loop that dispatches socket events to
// those callbacks, and the socket helpers used by the rest of the system.
//
// Everything here runs on one thread (the thread that calls vl_serverRun).
// Sockets are plain file descriptors held in signed 32-bit values; -1 means
// none.  Every socket the layer creates is non-blocking.
#pragma once

#include <cstdint>

constexpr int VL_MAX_PORTS = 8;

enum PortEvent : int32_t {
    PORT_READABLE = 0,  // the slot's client socket is readable (data or end of stream)
    PORT_NOTIFY = 1,    // a connection notice; see the contract in vl_server.cpp
    PORT_TICK = 2,      // the periodic tick
};

struct ServerPortTable;

// Callback of a port slot.  slot is 0..7 or -1, table may be null; the
// combination tells the calls apart (see vl_serverRun).
using PortHandler = int32_t (*)(int32_t slot, ServerPortTable* table, PortEvent event);

struct ServerPortTable {
    int32_t srvSock[VL_MAX_PORTS];   // listening (TCP) or bound (UDP) socket; -1 = slot free
    int32_t port[VL_MAX_PORTS];      // port number; 0 after vl_serverPortClose
    int32_t isTcp[VL_MAX_PORTS];     // 1 = TCP listening socket, 0 = UDP socket
    int32_t cliSock[VL_MAX_PORTS];   // connected client (TCP slots only); -1 = none
    PortHandler handler[VL_MAX_PORTS];
    int32_t stopRequested;           // non-zero ends vl_serverRun(1)
};

// The one port table of the process; null outside vl_netInit..vl_netDeinit.
extern ServerPortTable* pVlServerCleint;

// Port table and service loop.
void vl_netInit();
void vl_netDeinit();
int32_t vl_serverPortOpen(uint16_t port, PortHandler handler, int32_t isTcp);
int32_t vl_serverPortClose(uint16_t port, PortHandler handler);
int32_t vl_serverSocketCreate(uint16_t port, int32_t isTcp);
int32_t vl_acceptClient(int32_t listenSock);
void vl_rejectClient(int32_t listenSock);
void vl_serverRun(int32_t runUntilStopped);
void vl_serverStop();
int32_t vl_clientCount(int32_t port);

// Socket helpers.
int32_t vl_sendData(int32_t sock, const void* buffer, int32_t length, int32_t flags);
int32_t vl_waitWritable(int32_t sock);
int32_t vl_tcpSocketCreate(uint32_t address, uint16_t port);
uint32_t vl_dnsResolve(const char* name);
int32_t vl_udpSocketCreate();
// buffer holds the receiver's dotted address on entry and this host's
// address on the receiver's /24 network on return (empty when none); it must
// hold at least 70 bytes.
void vl_localAddressFor(char* buffer);
