// Frames handed from a thread that receives them (the PipeWire thread) to
// the loop's thread, and the conversion of the 32-bit layouts that
// compositors send into the capture layout (memory order blue, green, red,
// fourth byte 0).
//
// FrameMailbox keeps three screen-sized images: the one the receiving thread
// writes, the newest complete frame, and the one the loop has pinned for its
// grabs.  Handing a frame over or pinning the newest only exchanges indexes
// under a lock; no lock is held while pixels are copied, and a pinned image
// is never written, so a grab never sees two frames at once.
#pragma once

#include <cstdint>
#include <mutex>

#include "capture/capture.h"

// Byte order in memory of the 32-bit pixels a stream delivers; "x" is a
// byte without colour (alpha or padding).
enum CapturePixelOrder : int32_t {
    CAPTURE_ORDER_BGRX = 0,
    CAPTURE_ORDER_RGBX = 1,
    CAPTURE_ORDER_XRGB = 2,
    CAPTURE_ORDER_XBGR = 3,
};

// Converts width x height pixels from src (srcStride bytes per row, in
// `order`) into dst (dstPitch bytes per row, capture layout).
void capture_convertRows(const uint8_t* src, int32_t srcStride, int32_t order, uint8_t* dst,
                         int32_t dstPitch, int32_t width, int32_t height);

// Blends a pointer image (width x height pixels 0xAARRGGBB, colour
// premultiplied by alpha) with its top-left corner at left, top over the
// capture-layout image dst (dstPitch bytes per row), touching only the
// pixels inside the clip rectangle.  The fourth byte of dst is kept.
void capture_blendPointer(uint8_t* dst, int32_t dstPitch, const CaptureRect& clip,
                          const uint32_t* argb, int32_t width, int32_t height, int32_t left,
                          int32_t top);

class FrameMailbox {
public:
    FrameMailbox() = default;
    ~FrameMailbox() { release(); }
    FrameMailbox(const FrameMailbox&) = delete;
    FrameMailbox& operator=(const FrameMailbox&) = delete;

    // Makes the three images, black; the newest frame is black until the
    // first publish.  False when memory is short.
    bool allocate(int32_t width, int32_t height);
    void release();
    bool allocated() const { return images_[0] != nullptr; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t pitch() const { return width_ * 4; }

    // Receiving thread: the image to write the next frame into (neither the
    // newest nor the pinned one), then publish() to make it the newest.
    // `changes` says what differs from the frame published before (unknown:
    // everything); it adds to what the loop has not taken yet.
    //
    // The image still holds an older frame: `stale` (when given) receives
    // the area where it differs from the newest one (unknown: everything,
    // as for a new image).  Writing that area and the new frame's changes
    // from the new frame is enough to make the image the new frame.
    uint8_t* writeImage(CaptureChanges* stale = nullptr);
    void publish(const CaptureChanges& changes);
    // Receiving thread: the newest frame, to compare the next one with (only
    // publish, on this thread, makes another image the newest).
    const uint8_t* newestImage() const;

    // Loop thread: pins the newest frame and returns it; it stays unchanged
    // until the next pin.
    const uint8_t* pinNewest();
    // Loop thread: moves what changed since the last call into `changes`.
    void takeChanges(CaptureChanges* changes);
    // Frames published so far.
    uint64_t published() const;

private:
    mutable std::mutex lock_;
    uint8_t* images_[3] = {nullptr, nullptr, nullptr};
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t newest_ = 0;
    int32_t pinned_ = -1;
    int32_t writing_ = -1;
    uint64_t published_ = 0;
    CaptureChanges pending_ = {};
    // For each image, where it differs from the newest frame.
    CaptureChanges stale_[3] = {};
};
