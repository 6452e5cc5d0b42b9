/*
 * Plays the server side of an RFB 3.8 session for a single viewer, so that a test knows exactly
 * which picture the viewer should show. start opens the socket and launches a thread in which run
 * accepts the connection and serveViewer does the handshake and answers messages until the viewer
 * leaves. The size and picture are set before the thread starts and not changed by it, so they
 * need no lock. What the viewer asked for is passed to the test under mutex_, and progress through
 * flags. The destructor sets stop_, which the waits for input check about every 100 ms.
 */
#include "tests/receiver/test_rfb_server.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// A maximum is the largest value of a channel, such as 255 for 8 bits or 31 for 5, and a shift is
// the position of the channel's lowest bit.
struct PixelFormat {
    int bitsPerPixel, bigEndian, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

// Reads exactly length bytes, giving up when stop is set or the peer closes.
bool readAll(int fd, uint8_t* buffer, size_t length, const std::atomic<bool>& stop)
{
    // RFB messages have no separators, so a short read would put each later message out of step;
    // hence the loop until length bytes are in. Polling in slices of 100 ms lets a silent viewer's
    // thread still notice stop.
    size_t done = 0;
    while (done < length) {
        if (stop)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buffer + done, length - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // send may take only part of the data. MSG_NOSIGNAL turns a vanished viewer into an error
        // return, where SIGPIPE would end the whole test program.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// RFB numbers go out with the high byte first: 0x1234 becomes 12 34.
void put16(std::vector<uint8_t>* out, uint32_t v)
{
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>* out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

}  // namespace

// Red follows the column, green the row and blue both, so swapped channels, swapped axes or a
// wrong row pitch change the picture. With seed 3, the pixel at x = 2, y = 1 has red 11, green 14
// and blue 3 * 7 + 33 = 54, which is 0x0B0E36.
std::vector<uint32_t> testPicture(int width, int height, int seed)
{
    std::vector<uint32_t> picture(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t r = static_cast<uint32_t>(x * 4 + seed) & 0xFF;
            uint32_t g = static_cast<uint32_t>(y * 5 + seed * 3) & 0xFF;
            uint32_t b = static_cast<uint32_t>((x ^ y) * 7 + seed * 11) & 0xFF;
            picture[static_cast<size_t>(y) * width + x] = r << 16 | g << 8 | b;
        }
    }
    return picture;
}

TestRfbServer::~TestRfbServer()
{
    // The order matters: the thread uses listenFd_ until it is joined, so the socket is closed
    // last. After a failed start there is no thread, and joinable is false.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
}

bool TestRfbServer::start(uint16_t port, int width, int height, std::vector<uint32_t> picture)
{
    width_ = width;
    height_ = height;
    picture_ = std::move(picture);
    listenFd_ = vltest::listenLoopback(port);
    if (listenFd_ < 0)
        return false;
    port_ = vltest::localPort(listenFd_);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool TestRfbServer::waitViewerGone(int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (viewerGone_)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads the flag once more, as it may have been set during the last sleep. With a time-out of
    // 0 this is the only look.
    return viewerGone_;
}

int TestRfbServer::bitsPerPixel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bitsPerPixel_;
}

std::vector<int32_t> TestRfbServer::encodings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return encodings_;
}

void TestRfbServer::run()
{
    while (!stop_) {
        struct pollfd p = {listenFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        bool finished = serveViewer(fd);
        // Closing with the viewer's unread requests still queued would send
        // a reset, which the viewer reports as a stream error: say the end
        // first (FIN), then read what still comes until the viewer closes.
        shutdown(fd, SHUT_WR);
        char sink[4096];
        // Limits the wait to 20 rounds, about 2 s for a viewer that neither sends nor closes. A
        // round that reads data counts as well.
        for (int wait = 0; wait < 20; ++wait) {
            struct pollfd in = {fd, POLLIN, 0};
            if (poll(&in, 1, 100) <= 0)
                continue;
            if (recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        }
        close(fd);
        // Set only after a full session. A viewer that fails in the handshake leaves the flag
        // false, and waitViewerGone then runs into its time-out.
        if (finished)
            viewerGone_ = true;
        return;  // one viewer only
    }
}

// Returns true when the viewer was served and then closed the connection.
bool TestRfbServer::serveViewer(int fd)
{
    uint8_t buffer[64];
    // Both version lines are 12 bytes including the newline. The viewer's line is read to stay in
    // step, but not compared.
    if (!writeAll(fd, "RFB 003.008\n", 12) || !readAll(fd, buffer, 12, stop_))
        return false;
    const uint8_t securityTypes[] = {1, 1};  // one type: None
    if (!writeAll(fd, securityTypes, 2) || !readAll(fd, buffer, 1, stop_) || buffer[0] != 1) {
        return false;
    }
    // Four zero bytes are the SecurityResult for success. The single ClientInit byte that follows
    // is read and ignored.
    const uint8_t securityOk[] = {0, 0, 0, 0};
    if (!writeAll(fd, securityOk, 4) || !readAll(fd, buffer, 1, stop_))
        return false;  // ClientInit

    // ServerInit: 32 bits per pixel, depth 24, little-endian, true colour,
    // red at 16, green at 8, blue at 0.
    std::vector<uint8_t> init;
    put16(&init, static_cast<uint32_t>(width_));
    put16(&init, static_cast<uint32_t>(height_));
    // Each pair 0, 255 is one 16-bit channel maximum, and the last three bytes are padding.
    const uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    init.insert(init.end(), format, format + 16);
    // The length of the name must equal the number of letters sent next, or the viewer would take
    // the wrong bytes for the following message.
    put32(&init, 4);
    init.insert(init.end(), {'t', 'e', 's', 't'});
    if (!writeAll(fd, init.data(), init.size()))
        return false;

    // Matches the format announced above, so the picture is right even when the viewer never sends
    // SetPixelFormat.
    PixelFormat pf = {32, 0, 255, 255, 255, 16, 8, 0};
    bool sentPicture = false;
    for (;;) {
        // Between messages is where a viewer normally leaves. That counts as a finished session
        // only if the picture went out and the read did not end because of stop_.
        if (!readAll(fd, buffer, 1, stop_))
            return sentPicture && !stop_;
        switch (buffer[0]) {
        case 0:  // SetPixelFormat
            if (!readAll(fd, buffer + 1, 19, stop_))
                return false;
            // The type byte and three padding bytes come first, so the format starts at buffer[4].
            // The maxima are two bytes each, high byte first: 0, 31 gives 31.
            pf = {buffer[4],
                  buffer[6] != 0,
                  buffer[8] << 8 | buffer[9],
                  buffer[10] << 8 | buffer[11],
                  buffer[12] << 8 | buffer[13],
                  buffer[14],
                  buffer[15],
                  buffer[16]};
            {
                // Only the depth is visible to the test and needs the lock; pf belongs to this
                // thread.
                std::lock_guard<std::mutex> lock(mutex_);
                bitsPerPixel_ = pf.bitsPerPixel;
            }
            break;
        case 2: {  // SetEncodings
            if (!readAll(fd, buffer + 1, 3, stop_))
                return false;
            // Must be taken out now, because the loop below reads each entry into the same buffer.
            int count = buffer[2] << 8 | buffer[3];
            std::vector<int32_t> list;
            for (int i = 0; i < count; ++i) {
                if (!readAll(fd, buffer, 4, stop_))
                    return false;
                // Encodings are signed, and pseudo-encodings are negative: FF FF FF 11 is -239.
                // The bytes are widened to unsigned first because shifting a large one by 24 would
                // overflow an int.
                list.push_back(static_cast<int32_t>(uint32_t(buffer[0]) << 24 |
                                                    uint32_t(buffer[1]) << 16 |
                                                    uint32_t(buffer[2]) << 8 | buffer[3]));
            }
            std::lock_guard<std::mutex> lock(mutex_);
            encodings_ = list;
            break;
        }
        case 3: {  // FramebufferUpdateRequest: the first one gets the picture
            if (!readAll(fd, buffer + 1, 9, stop_))
                return false;
            // Later requests are read but not answered, since the picture does not change. The
            // requested area is ignored too, and the first answer covers the full size.
            if (sentPicture)
                break;
            // Message type 0 and padding, then one rectangle at 0, 0 with the full size. The
            // pixels must follow the encoding number directly.
            std::vector<uint8_t> update = {0, 0};
            put16(&update, 1);
            put16(&update, 0);
            put16(&update, 0);
            put16(&update, static_cast<uint32_t>(width_));
            put16(&update, static_cast<uint32_t>(height_));
            put32(&update, 0);  // raw
            const int bytes = pf.bitsPerPixel / 8;
            for (uint32_t rgb : picture_) {
                // Scales 0..255 to the viewer's range, rounding down: with a maximum of 31, 255
                // becomes 31 and 128 becomes 15.
                uint32_t r = (rgb >> 16 & 0xFF) * static_cast<uint32_t>(pf.redMax) / 255;
                uint32_t g = (rgb >> 8 & 0xFF) * static_cast<uint32_t>(pf.greenMax) / 255;
                uint32_t b = (rgb & 0xFF) * static_cast<uint32_t>(pf.blueMax) / 255;
                uint32_t v = r << pf.redShift | g << pf.greenShift | b << pf.blueShift;
                for (int i = 0; i < bytes; ++i) {
                    // With two bytes per pixel, big-endian sends shift 8 and then 0, little-endian
                    // 0 and then 8.
                    int shift = pf.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
                    update.push_back(static_cast<uint8_t>(v >> shift));
                }
            }
            if (!writeAll(fd, update.data(), update.size()))
                return false;
            sentPicture = true;
            // Set after the write has succeeded, so it means that the whole picture was handed to
            // the socket.
            served_ = true;
            break;
        }
        // Input events have no effect here, but their bodies must still be consumed so that the
        // next byte read is a message type.
        case 4:  // KeyEvent
            if (!readAll(fd, buffer + 1, 7, stop_))
                return false;
            break;
        case 5:  // PointerEvent
            if (!readAll(fd, buffer + 1, 5, stop_))
                return false;
            break;
        case 6: {  // ClientCutText
            if (!readAll(fd, buffer + 1, 7, stop_))
                return false;
            uint32_t length = uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 |
                              uint32_t(buffer[6]) << 8 | buffer[7];
            // The text is read only to be dropped. Its length comes from the viewer and is not
            // part of the fixed header.
            std::vector<uint8_t> text(length);
            if (length > 0 && !readAll(fd, text.data(), length, stop_))
                return false;
            break;
        }
        default:
            // The length of an unknown message cannot be told, so the start of the next one is
            // lost and the session has to end.
            return false;
        }
    }
}
