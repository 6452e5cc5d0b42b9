// A libvncclient viewer for the server's end-to-end tests: it connects to
// 127.0.0.1 on the given port in a pixel format and with an encoding list
// the test chooses, and keeps a copy of its framebuffer after each complete
// update, on a thread of its own.  Beside it, the picture a viewer of that
// format must show for a source frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace rfbclient {

struct ViewerFormat {
    const char* name;
    int bpp;
    int depth;
    int bigEndian;
    int redMax;
    int greenMax;
    int blueMax;
    int redShift;
    int greenShift;
    int blueShift;
    const char* encodings;
    // Whether the viewer lets Tight send JPEG (libvncclient then asks for
    // quality 5).
    bool jpeg = true;
};

// Test names and messages show the format's name, not its bytes.
inline void PrintTo(const ViewerFormat& f, std::ostream* os) { *os << f.name; }

// The source (srcWidth x srcHeight pixels of 4 bytes: blue, green, red,
// unused) sampled at vWidth x vHeight and translated into the format, the
// bits that no channel uses set.
struct Geometry {
    int srcWidth, srcHeight, vWidth, vHeight;
};
std::vector<uint8_t> expectedFrame(const ViewerFormat& f, const uint8_t* source, const Geometry& g);

// Tight's compact 3-byte pixels leave the unused fourth byte of a 32-bit
// pixel to the viewer: for a Tight viewer of 32 bits only the colour bits
// of frame are kept.  Other formats and encodings get frame as it is.
std::vector<uint8_t> colourBits(const ViewerFormat& f, std::vector<uint8_t> frame);

// One libvncclient viewer on its own thread.
class Viewer {
public:
    Viewer(const ViewerFormat& format, uint16_t port);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    void stop();
    int updates();
    std::vector<uint8_t> snapshot();
    bool failed() const { return failed_; }
    const ViewerFormat& format() const { return format_; }

    // The viewer sends SetEncodings with this list and asks for the whole
    // screen anew, as a viewer does when the user picks another encoding.
    void switchEncodings(const std::string& list);

    // Called on the viewer's thread after each complete update.
    void takeSnapshot(const uint8_t* frame, size_t size);

private:
    void run();

    ViewerFormat format_;
    uint16_t port_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::vector<uint8_t> snapshot_;
    int updates_ = 0;
    std::string nextEncodings_;
    std::string encodings_;
};

}  // namespace rfbclient
