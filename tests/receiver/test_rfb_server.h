// A minimal RFB 3.8 server for tests: it serves one viewer on 127.0.0.1 from
// a thread, with security type None, and answers the first update request
// with one raw-encoded FramebufferUpdate of a known picture, translated into
// the pixel format the viewer asked for.  It records what the viewer asked
// for and notices when the viewer goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class TestRfbServer {
public:
    ~TestRfbServer();

    // Starts listening on port (0 = any free port) and serving in a thread.
    // picture holds width * height values 0xRRGGBB, row by row.
    bool start(uint16_t port, int width, int height, std::vector<uint32_t> picture);
    uint16_t port() const { return port_; }

    // Closes the viewer's connection, as a server that stops does.
    void dropViewer() { stop_ = true; }

    // Waits until the viewer has closed its connection after being served.
    bool waitViewerGone(int timeoutMs);

    // What the viewer asked for (valid once it has been served).
    int bitsPerPixel() const;
    std::vector<int32_t> encodings() const;
    bool served() const { return served_; }

private:
    void run();
    bool serveViewer(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<uint32_t> picture_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> served_{false};
    std::atomic<bool> viewerGone_{false};
    mutable std::mutex mutex_;
    int bitsPerPixel_ = 0;
    std::vector<int32_t> encodings_;
};

// A test picture with distinct values in every channel.
std::vector<uint32_t> testPicture(int width, int height, int seed);
