// Frame hand-over between threads and pixel-layout conversion.
#include "capture/capture_frames.h"

#include <cstdlib>
#include <cstring>

namespace {

void addChanges(CaptureChanges* to, const CaptureChanges& from)
{
    if (from.unknown) {
        to->unknown = 1;
    }
    if (to->unknown) {
        to->count = 0;
        return;
    }
    for (int32_t i = 0; i < from.count; ++i) {
        capture_addChange(to, from.rects[i]);
    }
}

// Converts a row of 32-bit pixels to the capture layout: each pixel read as
// a little-endian word goes through `toBgrx` (which leaves the fourth byte
// 0).  Word operations rather than byte moves, so that the compiler can do
// many pixels at once.
template <typename Convert>
void convertRow(const uint8_t* src, uint8_t* dst, int32_t width, Convert toBgrx)
{
    for (int32_t x = 0; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, src + static_cast<size_t>(x) * 4, 4);
        pixel = toBgrx(pixel);
        std::memcpy(dst + static_cast<size_t>(x) * 4, &pixel, 4);
    }
}

}  // namespace

void capture_convertRows(const uint8_t* src, int32_t srcStride, int32_t order, uint8_t* dst,
                         int32_t dstPitch, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        // Words as memory bytes b0 b1 b2 b3 read little-endian: b3 b2 b1 b0.
        switch (order) {
        case CAPTURE_ORDER_RGBX:  // R G B X: swap the first and third byte
            convertRow(s, d, width, [](uint32_t w) {
                return (w & 0x0000ff00u) | (w & 0xffu) << 16 | (w >> 16 & 0xffu);
            });
            break;
        case CAPTURE_ORDER_XRGB:  // X R G B: all four bytes reversed
            convertRow(s, d, width, [](uint32_t w) { return __builtin_bswap32(w) & 0x00ffffffu; });
            break;
        case CAPTURE_ORDER_XBGR:  // X B G R: one byte down
            convertRow(s, d, width, [](uint32_t w) { return w >> 8; });
            break;
        default:  // B G R X: the fourth byte cleared
            convertRow(s, d, width, [](uint32_t w) { return w & 0x00ffffffu; });
            break;
        }
    }
}

bool FrameMailbox::allocate(int32_t width, int32_t height)
{
    release();
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    for (uint8_t*& image : images_) {
        image = static_cast<uint8_t*>(calloc(bytes > 0 ? bytes : 1, 1));
        if (image == nullptr) {
            release();
            return false;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    width_ = width;
    height_ = height;
    newest_ = 0;
    pinned_ = -1;
    writing_ = -1;
    published_ = 0;
    pending_ = CaptureChanges{};
    pending_.unknown = 1;
    for (CaptureChanges& stale : stale_) {
        stale = CaptureChanges{};
        stale.unknown = 1;
    }
    return true;
}

void FrameMailbox::release()
{
    for (uint8_t*& image : images_) {
        free(image);
        image = nullptr;
    }
    width_ = 0;
    height_ = 0;
}

uint8_t* FrameMailbox::writeImage(CaptureChanges* stale)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (images_[0] == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < 3; ++i) {
        if (i != newest_ && i != pinned_) {
            writing_ = i;
            if (stale != nullptr) {
                *stale = stale_[i];
            }
            return images_[i];
        }
    }
    return nullptr;  // not reached: three images, two taken at most
}

void FrameMailbox::publish(const CaptureChanges& changes)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (writing_ < 0) {
        return;
    }
    newest_ = writing_;
    writing_ = -1;
    ++published_;
    addChanges(&pending_, changes);
    // The new frame is whole in its image; the others now also miss its
    // changes.
    for (int32_t i = 0; i < 3; ++i) {
        if (i == newest_) {
            stale_[i] = CaptureChanges{};
        } else {
            addChanges(&stale_[i], changes);
        }
    }
}

const uint8_t* FrameMailbox::pinNewest()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (images_[0] == nullptr) {
        return nullptr;
    }
    pinned_ = newest_;
    return images_[pinned_];
}

void FrameMailbox::takeChanges(CaptureChanges* changes)
{
    std::lock_guard<std::mutex> guard(lock_);
    addChanges(changes, pending_);
    pending_ = CaptureChanges{};
}

const uint8_t* FrameMailbox::newestImage() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return images_[newest_];
}

uint64_t FrameMailbox::published() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return published_;
}
