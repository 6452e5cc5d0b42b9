/*
 * Runs one libvncclient connection on the calling thread and shares its pictures through the
 * TestViewer. The library calls onUpdateDone from inside HandleRFBServerMessage; it finds the
 * viewer in the client data and copies the framebuffer under viewer->lock. The test must hold the
 * same lock to read frame, width or height, while stop and failed are atomic.
 */
#include "tests/support/test_viewer.h"

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

namespace vltest {

namespace {

void onUpdateDone(rfbClient* client)
{
    auto* viewer = static_cast<TestViewer*>(rfbClientGetClientData(client, nullptr));
    std::lock_guard<std::mutex> guard(viewer->lock);
    viewer->width = client->width;
    viewer->height = client->height;
    viewer->frame.assign(client->frameBuffer,
                         client->frameBuffer + static_cast<size_t>(client->width) * client->height *
                                                   client->format.bitsPerPixel / 8);
}

}  // namespace

void runTestViewer(TestViewer* viewer)
{
    const ViewerFormat& f = viewer->format;
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, nullptr, viewer);
    client->format.bitsPerPixel = static_cast<uint8_t>(f.bpp);
    // Depth counts the colour bits only: 24 of the 32, and all of them in smaller formats.
    client->format.depth = static_cast<uint8_t>(f.bpp == 32 ? 24 : f.bpp);
    client->format.bigEndian = static_cast<uint8_t>(f.bigEndian);
    client->format.trueColour = 1;
    client->format.redMax = static_cast<uint16_t>(f.redMax);
    client->format.greenMax = static_cast<uint16_t>(f.greenMax);
    client->format.blueMax = static_cast<uint16_t>(f.blueMax);
    client->format.redShift = static_cast<uint8_t>(f.redShift);
    client->format.greenShift = static_cast<uint8_t>(f.greenShift);
    client->format.blueShift = static_cast<uint8_t>(f.blueShift);
    free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = 5901;
    client->appData.encodingsString = "zlib raw";
    client->FinishedFrameBufferUpdate = onUpdateDone;
    // rfbInitClient frees the client itself when it fails, so no cleanup may follow.
    if (!rfbInitClient(client, nullptr, nullptr)) {
        viewer->failed = true;
        return;
    }
    while (!viewer->stop) {
        // The wait is in microseconds, so stop is looked at about every 0.1 s on a quiet
        // connection; 0 means that nothing came.
        const int ready = WaitForMessage(client, 100000);
        if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
            viewer->failed = true;
            break;
        }
    }
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
}

}  // namespace vltest
