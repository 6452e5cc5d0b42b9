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
    std::string host;          // dotted IPv4
    uint16_t port;
    std::string snapshotPath;  // PNG written here; empty = no snapshots
    int snapshotIntervalMs;    // time between snapshots while updates arrive
    int verbose;               // non-zero passes libvncclient's own log lines on
};

// Runs the viewer until the server closes, an error occurs or *stop becomes
// non-zero (set from a signal handler).  Writes a last snapshot when it ends,
// if any update arrived.  Returns the process exit code: 0 after a session
// that received at least one update, 1 otherwise.
int rcv_runViewer(const RcvViewerOptions& options, volatile sig_atomic_t* stop);

// Writes a PNG (8-bit RGB) of a 32-bit framebuffer whose pixels hold red,
// green and blue at the given shifts (8 bits each), stored little-endian
// unless bigEndian.  The file appears whole: it is written next to path and
// renamed.  Returns 1 or 0.
int rcv_writePng(const std::string& path, const uint8_t* frame, int width, int height,
                 int redShift, int greenShift, int blueShift, int bigEndian);
