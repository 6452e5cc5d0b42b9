// The web port in the programs: a slot of the port table (TCP 5801 beside
// the RFB port 5901) whose callback takes each browser connection out of
// the slot and serves it through the loop's watches.  A connection that
// passes the run's key (VL_WEB_VIEWER) becomes one more viewer of the
// engine: a socketpair is made, one end handed to the RFB port with
// vl_adoptClient, and the other pumped both ways (the engine's RFB bytes
// framed for the browser, the browser's payload to the engine).
//
// The web port keeps no count of viewers: every browser with the key goes
// to the engine, which counts it like any viewer and refuses one past its
// limit in the RFB handshake; that refusal (with its reason) passes to the
// page like any other RFB bytes before the connection closes.
//
// Every write is non-blocking and queued; each queue is bounded by reading
// less: the pair is not read while the browser's queue is full, the browser
// is not read while the pair's queue is full, so a slow browser slows its
// own session (whose queue the engine bounds) and nothing else.
//
// Lines it logs (never the key): "web: listening on port %u (page %s,
// viewer %s)\n", "web: cannot open port %u\n", "web: the page's viewer (%s) is missing:
// install the novnc package\n", and those of vl_web_session.h.
#pragma once

#include <cstdint>
#include <string>

#include "net/vl_http.h"

constexpr uint16_t VL_WEB_PORT = 5801;

// Whether the next server start opens the web port (the front ends' --web
// and the dialog's check box).  Off at process start.
void vl_webSetEnabled(int32_t enabled);
int32_t vl_webEnabled();
// TCP port of the web port; VL_WEB_PORT unless a test sets 0 (a free port
// of the kernel's choice, read back with vl_webPortNumber).
void vl_webSetPort(uint16_t port);

// Where the page and the viewer are found: the page beside the installed
// program (<bin>/../share/vlmirror/web), else the source tree's web/ when
// the program runs from its build tree; the viewer in /usr/share/novnc.
VlHttpRoots vl_webFindRoots();

// Opens the web port for a run of the server on rfbPort, with a new key.
// Returns 1 when it listens, 0 when it could not open (one line says why).
// Called by the server's start when vl_webEnabled().
int32_t vl_webPortOpen(uint16_t rfbPort);
// Ends every browser connection (a viewer gets the close frame "the sender
// stopped", and a short while to answer it), closes the port and forgets
// the key.  Called by the server's shutdown, before the port table goes.
void vl_webPortClose();

// 1 while the web port listens.
int32_t vl_webPortListening();
// The port it listens on (0 when it does not).
uint16_t vl_webPortNumber();
// The run's key ("" when the port is closed).  Never to be logged.
const std::string& vl_webKey();
// The address a browser opens, "http://HOST:PORT/#k=KEY" ("" when the
// port is closed).  Holds the key: for the user's eyes only.
std::string vl_webAddress(const char* host);
// This machine's first IPv4 address that is not loopback, or 127.0.0.1.
std::string vl_webHostAddress();
// Browsers joined to the engine now (their key was accepted and the RFB
// port took them; the engine may still refuse one in its handshake).
int32_t vl_webViewerCount();
