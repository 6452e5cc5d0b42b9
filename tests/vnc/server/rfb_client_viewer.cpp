#include "tests/vnc/server/rfb_client_viewer.h"

#include <rfb/rfbclient.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>

namespace rfbclient {

namespace {

int clientTag = 0;

}  // namespace

std::vector<uint8_t> expectedFrame(const ViewerFormat& f, const uint8_t* source, const Geometry& g)
{
    const int bytesPerPixel = f.bpp / 8;
    std::vector<uint8_t> frame(static_cast<size_t>(g.vWidth) * g.vHeight * bytesPerPixel);
    for (int y = 0; y < g.vHeight; ++y) {
        const int sy = y * g.srcHeight / g.vHeight;
        for (int x = 0; x < g.vWidth; ++x) {
            const int sx = x * g.srcWidth / g.vWidth;
            const uint8_t* p = source + (static_cast<size_t>(sy) * g.srcWidth + sx) * 4;
            const uint32_t blue = p[0];
            const uint32_t green = p[1];
            const uint32_t red = p[2];
            // Bits that no channel uses arrive as 1s.
            const uint32_t all = bytesPerPixel == 4 ? 0xFFFFFFFFu : (1u << f.bpp) - 1;
            const uint32_t used = (static_cast<uint32_t>(f.redMax) << f.redShift) |
                                  (static_cast<uint32_t>(f.greenMax) << f.greenShift) |
                                  (static_cast<uint32_t>(f.blueMax) << f.blueShift);
            const uint32_t value = ((red * f.redMax / 255) << f.redShift) |
                                   ((green * f.greenMax / 255) << f.greenShift) |
                                   ((blue * f.blueMax / 255) << f.blueShift) | (all & ~used);
            uint8_t* out = frame.data() + (static_cast<size_t>(y) * g.vWidth + x) * bytesPerPixel;
            for (int i = 0; i < bytesPerPixel; ++i) {
                const int shift = f.bigEndian ? 8 * (bytesPerPixel - 1 - i) : 8 * i;
                out[i] = static_cast<uint8_t>(value >> shift);
            }
        }
    }
    return frame;
}

std::vector<uint8_t> colourBits(const ViewerFormat& f, std::vector<uint8_t> frame)
{
    if (std::string(f.encodings).rfind("tight", 0) != 0 || f.bpp != 32) {
        return frame;
    }
    const uint32_t used = (static_cast<uint32_t>(f.redMax) << f.redShift) |
                          (static_cast<uint32_t>(f.greenMax) << f.greenShift) |
                          (static_cast<uint32_t>(f.blueMax) << f.blueShift);
    for (size_t i = 0; i + 4 <= frame.size(); i += 4) {
        for (int b = 0; b < 4; ++b) {
            const int shift = f.bigEndian ? 8 * (3 - b) : 8 * b;
            frame[i + b] &= static_cast<uint8_t>(used >> shift);
        }
    }
    return frame;
}

Viewer::Viewer(const ViewerFormat& format, uint16_t port) : format_(format), port_(port)
{
    thread_ = std::thread([this] { run(); });
}

Viewer::~Viewer() { stop(); }

void Viewer::stop()
{
    stopRequested_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

int Viewer::updates()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
}

std::vector<uint8_t> Viewer::snapshot()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

void Viewer::switchEncodings(const std::string& list)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nextEncodings_ = list;
}

namespace {

void onFinishedUpdate(rfbClient* client)
{
    auto* self = static_cast<Viewer*>(rfbClientGetClientData(client, &clientTag));
    const size_t size = static_cast<size_t>(client->width) * client->height *
                        client->format.bitsPerPixel / 8;
    self->takeSnapshot(client->frameBuffer, size);
}

}  // namespace

void Viewer::run()
{
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.bitsPerPixel = static_cast<uint8_t>(format_.bpp);
    client->format.depth = static_cast<uint8_t>(format_.depth);
    client->format.bigEndian = static_cast<uint8_t>(format_.bigEndian);
    client->format.trueColour = 1;
    client->format.redMax = static_cast<uint16_t>(format_.redMax);
    client->format.greenMax = static_cast<uint16_t>(format_.greenMax);
    client->format.blueMax = static_cast<uint16_t>(format_.blueMax);
    client->format.redShift = static_cast<uint8_t>(format_.redShift);
    client->format.greenShift = static_cast<uint8_t>(format_.greenShift);
    client->format.blueShift = static_cast<uint8_t>(format_.blueShift);
    client->appData.encodingsString = format_.encodings;
    client->appData.enableJPEG = format_.jpeg ? TRUE : FALSE;
    std::free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port_;
    client->FinishedFrameBufferUpdate = onFinishedUpdate;
    rfbClientSetClientData(client, &clientTag, this);
    if (!rfbInitClient(client, nullptr, nullptr)) {
        failed_ = true;  // rfbInitClient has cleaned the client up
        return;
    }
    while (!stopRequested_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!nextEncodings_.empty()) {
                encodings_ = nextEncodings_;
                nextEncodings_.clear();
                client->appData.encodingsString = encodings_.c_str();
                if (!SetFormatAndEncodings(client) ||
                    !SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height,
                                                  FALSE)) {
                    failed_ = true;
                    break;
                }
            }
        }
        int ready = WaitForMessage(client, 20000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            failed_ = true;
            break;
        }
    }
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    // libvncclient's cleanup leaves its JPEG decoder behind.
    if (client->tjhnd != nullptr) {
        tjDestroy(client->tjhnd);
        client->tjhnd = nullptr;
    }
    rfbClientCleanup(client);
}

void Viewer::takeSnapshot(const uint8_t* frame, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_.assign(frame, frame + size);
    ++updates_;
}

}  // namespace rfbclient
