// The built-in viewer against a zlib-encoding server: libvncserver as a test
// peer, which encodes with the first encoding the viewer lists that it
// supports.  The snapshot must still equal the served picture.
#include "tests/receiver/receiver_process.h"
#include "tests/receiver/test_rfb_server.h"

#include <gtest/gtest.h>
#include <rfb/rfb.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WAIT_MS = 15000;

// Takes printf-style arguments so that it fits libvncserver's process-wide rfbLog and rfbErr
// hooks.
void quietServerLog(const char*, ...) {}

// Serves one fixed picture through libvncserver. start() sets up the screen and the frame before
// it creates the thread; from then on only that thread uses the screen, until the destructor has
// joined it.
class ZlibPeer {
public:
    ~ZlibPeer()
    {
        // The order matters: the loop uses screen_ on every pass, so it must have ended before the
        // screen is freed. After a failed start() there is no thread to join, and screen_ may be
        // null.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (screen_ != nullptr) {
            rfbShutdownServer(screen_, TRUE);
            rfbScreenCleanup(screen_);
        }
    }

    bool start(uint16_t port, int width, int height, const std::vector<uint32_t>& picture)
    {
        rfbLog = quietServerLog;
        rfbErr = quietServerLog;
        int argc = 0;
        // 8 bits per sample, 3 samples and 4 bytes per pixel, so one uint32_t in frame_ is one
        // pixel.
        screen_ = rfbGetScreen(&argc, nullptr, width, height, 8, 3, 4);
        if (screen_ == nullptr)
            return false;
        frame_.resize(picture.size());
        const rfbPixelFormat& f = screen_->serverFormat;
        for (size_t i = 0; i < picture.size(); ++i) {
            uint32_t rgb = picture[i];
            // Moves each channel from 0xRRGGBB to the server's own position: with shifts 0, 8 and
            // 16 for red, green and blue, 0x112233 becomes 0x332211.
            frame_[i] = (rgb >> 16 & 0xFF) << f.redShift | (rgb >> 8 & 0xFF) << f.greenShift |
                        (rgb & 0xFF) << f.blueShift;
        }
        // The screen keeps this pointer and does not own the memory, so frame_ must not be resized
        // while the server runs.
        screen_->frameBuffer = reinterpret_cast<char*>(frame_.data());
        screen_->port = port;
        screen_->ipv6port = 0;
        screen_->listenInterface = htonl(INADDR_LOOPBACK);
        screen_->alwaysShared = TRUE;
        screen_->cursor = nullptr;  // no cursor drawn into the picture
        rfbInitServer(screen_);
        // rfbInitServer returns nothing; a port that could not be opened shows only here.
        if (screen_->listenSock == RFB_INVALID_SOCKET)
            return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                // Waits at most 20000 microseconds for events, so a set stop_ is noticed soon.
                rfbProcessEvents(screen_, 20000);
                rfbClientIteratorPtr it = rfbGetClientIterator(screen_);
                rfbClientPtr client = rfbClientIteratorNext(it);
                if (client != nullptr)
                    encoding_ = client->preferredEncoding;
                rfbReleaseClientIterator(it);
            }
        });
        return true;
    }

    int encoding() const { return encoding_; }

private:
    rfbScreenInfoPtr screen_ = nullptr;
    std::vector<uint32_t> frame_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Written by the server thread and read by the test; -1 until a client is seen.
    std::atomic<int> encoding_{-1};
};

TEST(VlReceiverZlib, BuiltInViewerDecodesZlibUpdates)
{
    const int width = 120, height = 80;
    std::vector<uint32_t> picture = testPicture(width, height, 7);
    uint16_t port = unusedPort();
    ASSERT_NE(port, 0);
    ZlibPeer server;
    ASSERT_TRUE(server.start(port, width, height, picture));

    TempDir dir;
    const std::string snapshot = dir.path() + "/snap.png";
    ReceiverProcess receiver;
    ASSERT_TRUE(receiver.start({"--setup-port", "0", "--control-port", "0", "--snapshot", snapshot,
                                "--snapshot-interval", "0.2"}));
    std::string ready = receiver.waitLine("vlreceiver listening ", WAIT_MS);
    ASSERT_NE(ready, "");
    uint16_t setupPort = static_cast<uint16_t>(std::atoi(lineField(ready, "setup").c_str()));
    httpExchange(setupPort, "GET /setup?fileurl=vnc://127.0.0.1:" + std::to_string(port) +
                                "&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0\r\n\r\n");
    std::string shot = receiver.waitLine("snapshot ", WAIT_MS);
    ASSERT_NE(shot, "") << receiver.output();
    EXPECT_EQ(server.encoding(), rfbEncodingZlib);
    // Compressed: far fewer bytes on the wire than the raw picture.
    EXPECT_LT(std::atoi(lineField(shot, "bytes").c_str()), width * height * 4);
    int w = 0, h = 0;
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(readPng(snapshot, &w, &h, &pixels));
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    size_t mismatches = 0, first = 0;
    for (size_t i = 0; i < pixels.size() && i < picture.size(); ++i) {
        // The count rises only on a difference, and first is set only at the first one.
        if (pixels[i] != picture[i] && mismatches++ == 0)
            first = i;
    }
    EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << std::hex << pixels[first]
                              << " instead of " << picture[first];
    EXPECT_EQ(receiver.stop(WAIT_MS), 0);
}

}  // namespace
