// Test helpers around the vlreceiver program: run it with its output on a
// pipe, wait for its event lines, and talk HTTP to it over loopback.
#pragma once

#include "tests/support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

class ReceiverProcess {
public:
    ~ReceiverProcess();

    // Runs vlreceiver with args; its standard output and error go to a pipe.
    // With blockSigterm, the program starts with SIGTERM blocked, as a
    // launcher that blocks it would leave it.
    bool start(const std::vector<std::string>& args, bool blockSigterm = false);

    // Waits up to timeoutMs for the next output line (after the line last
    // returned) that starts with prefix, and returns it; "" on time-out.
    std::string waitLine(const std::string& prefix, int timeoutMs);

    // Reads what has arrived by now and returns all output so far.
    std::string output();

    // Counts output lines so far that start with prefix.
    int countLines(const std::string& prefix);

    // Sends SIGTERM and waits; returns the exit status, or -1 when the
    // program did not end on its own within timeoutMs (it is then killed).
    int stop(int timeoutMs);

    // Like stop, without the signal: waits for the program to end by itself.
    int wait(int timeoutMs);

private:
    bool readMore(int timeoutMs);

    vltest::ChildProcess child_;
    int outFd_ = -1;
    std::string pending_;  // a partial last line
    std::vector<std::string> lines_;
    size_t cursor_ = 0;  // next line waitLine looks at
};

// Value of "name=" in an event line ("" when absent); quoted values lose
// their quotes.
std::string lineField(const std::string& line, const std::string& name);

// Connects to 127.0.0.1:port, writes request and returns everything that
// comes back until the peer closes (at most timeoutMs).
std::string httpExchange(uint16_t port, const std::string& request, int timeoutMs = 5000);

// Reads an 8-bit RGB(A) PNG into 0xRRGGBB values; false when unreadable.
bool readPng(const std::string& path, int* width, int* height, std::vector<uint32_t>* pixels);

// A fresh directory under /tmp, removed with its files by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::vector<std::string> files() const;

private:
    std::string path_;
};

// A listening socket on 127.0.0.1 that collects what one client sends.
class LoopbackListener {
public:
    ~LoopbackListener();
    // Listens on port (0 = any free port); false when the port is taken.
    bool start(uint16_t port);
    uint16_t port() const { return port_; }
    // Accepts one client within timeoutMs and reads until it closes.  Returns
    // false when no client came or it did not close within timeoutMs.
    bool receive(std::string* bytes, int timeoutMs);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A loopback port with nothing listening on it (bound, then released).
uint16_t unusedPort();
