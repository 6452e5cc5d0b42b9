// The emulator's built-in viewer: an RFB client (libvncclient) that connects
// to the stream's host and port, asks for 32-bit pixels and zlib, follows the
// updates and keeps a PNG snapshot of its framebuffer up to date.
//
// It runs in a child process of the emulator, so a misbehaving server can
// neither stall nor crash the emulator, and closing it is a signal.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

struct RcvViewerOptions {
    std::string host;  // dotted IPv4
    uint16_t port;
    std::string snapshotPath;  // PNG written here; empty = no snapshots
    int snapshotIntervalMs;    // time between snapshots while updates arrive
    int verbose;               // non-zero passes libvncclient's own log lines on
};

// Why a viewer is asked to stop (the value its stop flag takes).
constexpr int RCV_STOP_QUIT = 1;  // the emulator ends or replaces it
constexpr int RCV_STOP_HOME = 2;  // the Home key closed it

// How long a viewer whose stream has ended waits for the Home key.  A sender
// that stops closes its server first and sends Home right after, so a Home
// that follows the close within this time makes the end a normal stop.
constexpr int RCV_HOME_AFTER_CLOSE_MS = 2000;

// Runs the viewer until the server closes, an error occurs or *stop becomes
// non-zero (set from a signal handler to an RCV_STOP_* value).  Writes a last
// snapshot when it ends, if any update arrived, and one line
// viewer ended reason="..." with the reason: "home key", "stopped",
// "server closed the stream", "stream error" (the connection failed or the
// server broke the protocol) or "wait failed".  Returns the process exit
// code: 0 after a session that received at least one update, 1 otherwise.
int rcv_runViewer(const RcvViewerOptions& options, volatile sig_atomic_t* stop);

// Writes a PNG (8-bit RGB) of a 32-bit framebuffer whose pixels hold red,
// green and blue at the given shifts (8 bits each), stored little-endian
// unless bigEndian.  The file appears whole: it is written next to path and
// renamed.  Returns 1 or 0.
int rcv_writePng(const std::string& path, const uint8_t* frame, int width, int height, int redShift,
                 int greenShift, int blueShift, int bigEndian);
