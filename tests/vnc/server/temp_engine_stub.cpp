// TEMPORARY: stand-in for the engine (vnc_engine.cpp, vnc_frame.cpp,
// vnc_encoder.cpp) so that the server's tests link before the engine is
// merged.  Removed once the engine is on main.
#include <cstdlib>
#include <cstring>

#include "vnc/vnc_engine.h"

const SourcePixelFormat format32 = {32, 0, 255, 255, 255, 255, 0, 8, 16};
const SourcePixelFormat format16 = {16, 0, 255, 31, 63, 31, 11, 5, 0};
VncEngine vncEngine;

void vnc_setDisplay(int32_t srcHeight, int32_t srcWidth, int32_t srcBpp, int32_t vHeight,
                    int32_t vWidth) {
    vncEngine.srcHeight = srcHeight;
    vncEngine.srcWidth = srcWidth;
    vncEngine.vHeight = vHeight;
    vncEngine.vWidth = vWidth;
    // Cleared until vnc_setHandlers grabs a frame. That call uses the source size stored here, so
    // vnc_setDisplay has to run first.
    vncEngine.srcFrame = nullptr;
    vncEngine.srcFormat = srcBpp == 16 ? &format16 : &format32;
    // One entry per 50 rows, rounded up, and never fewer than 40: a height of 2000 gives 40, 2001
    // gives 41.
    vncEngine.dirtyBands.assign(vHeight > 2000 ? (vHeight + 49) / 50 : 40, 0);
}

void vnc_setHandlers(VncKeyHandler keyHandler, VncPointerHandler pointerHandler,
                     VncGrabFrame grabFrame, int32_t pollMs, int32_t idleMinutes) {
    // Integer division would turn anything below 50 ms into 0, so 1 is the minimum.
    vncEngine.pollTicks = pollMs / 50 == 0 ? 1 : pollMs / 50;
    vncEngine.waitTicks = vncEngine.pollTicks;
    // 5 minutes become 6000 ticks of 50 ms.
    vncEngine.idleLimit = idleMinutes * 1200;
    vncEngine.keyHandler = keyHandler;
    vncEngine.pointerHandler = pointerHandler;
    vncEngine.grabFrame = grabFrame;
    if (grabFrame != nullptr) {
        vncEngine.srcFrame = grabFrame(0, 0, vncEngine.srcWidth, vncEngine.srcHeight);
    }
}

void vnc_releaseBuffers() {
    VncEngine& e = vncEngine;
    std::free(e.prevFrame);
    std::free(e.sendBuf);
    std::free(e.vFrame);
    // Cleared pointers and the zlibReady flag let a second call pass without freeing anything
    // twice.
    e.prevFrame = e.sendBuf = e.vFrame = nullptr;
    if (e.zlibReady) {
        deflateEnd(&e.zstream);
    }
    e.zlibReady = 0;
    std::free(e.zlibIn);
    std::free(e.colourTable);
    e.zlibIn = nullptr;
    e.colourTable = nullptr;
    e.savedFormat[0] = 0;
}

int32_t vnc_checkFrame(int32_t force) {
    if (vncEngine.connection != nullptr) {
        vncEngine.connection->ticks = 0;
    }
    // A pending full refresh is used up by one call, which then reports the frame as forced.
    if (vncEngine.fullRefresh) {
        vncEngine.fullRefresh = 0;
        force = 1;
    }
    return force;
}

// Comes from calloc because vnc_releaseBuffers returns the colour table with free.
int32_t* vnc_buildColourTable() { return static_cast<int32_t*>(std::calloc(768, 4)); }

void vnc_sendUpdate(int32_t) { vncEngine.changeCount = 0; }

int32_t vnc_copyRect(int32_t, int32_t, int32_t, int32_t, uint8_t*) { return 0; }

int32_t vnc_zlibCompress(const uint8_t*, int32_t, uint8_t*, int32_t) { return 0; }

// Frame size plus a thousandth and 1024 bytes: 1000000 gives 1002024.
int32_t vnc_sendBufSize(int32_t fbSize) { return fbSize + fbSize / 1000 + 1024; }

void vnc_dropViewer() {}
