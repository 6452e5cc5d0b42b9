/*
 * Keeps one capture buffer, allocated on the first grab, and redraws it only when the current step
 * differs from the one it holds. capture_grab takes that step from fixedStep plus the clock
 * intervals elapsed, and testFrame_draw fills the buffer. Size, interval, step and buffer are
 * file-level state shared by the setters and the capture calls, so a setter takes effect at the
 * next grab.
 */
#include "tests/vnc/server/test_frame_source.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "capture/capture.h"

namespace {

int32_t frameWidth = 1024;
int32_t frameHeight = 768;
int32_t stepIntervalMs = 0;
int32_t fixedStep = 0;
int32_t drawnStep = -1;
uint8_t* captureBuffer = nullptr;
timespec startTime{};

int32_t testFrame_currentStep()
{
    if (stepIntervalMs <= 0) {
        return fixedStep;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s is 1000 -
    // 800 = 200 ms.
    int64_t elapsedMs = (now.tv_sec - startTime.tv_sec) * 1000 +
                        (now.tv_nsec - startTime.tv_nsec) / 1000000;
    return fixedStep + static_cast<int32_t>(elapsedMs / stepIntervalMs);
}

}  // namespace

void testFrame_setSize(int32_t width, int32_t height)
{
    // capture_grab allocates only when the buffer is null, so the old one must go before the size
    // changes, or a larger picture would overrun it.
    testFrame_release();
    frameWidth = width;
    frameHeight = height;
}

void testFrame_setStepInterval(int32_t stepMs)
{
    stepIntervalMs = stepMs;
    clock_gettime(CLOCK_MONOTONIC, &startTime);
}

void testFrame_setStep(int32_t step) { fixedStep = step; }

void testFrame_draw(uint8_t* buffer, int32_t width, int32_t height, int32_t step)
{
    const int32_t square = height / 8 > 8 ? height / 8 : 8;
    // At 1024 x 768 the square is 96 wide, so its left edge wraps at 928: step 115 gives 920, step
    // 116 gives 0.
    const int32_t squareX = width > square ? (step * 8) % (width - square) : 0;
    const int32_t squareY = height / 3;
    const int32_t stripeTop = height * 3 / 4;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = buffer + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* pixel = row + static_cast<size_t>(x) * 4;
            uint8_t blue = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
            uint8_t green = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
            uint8_t red = static_cast<uint8_t>((x + y) * 7);
            if (x >= squareX && x < squareX + square && y >= squareY && y < squareY + square) {
                blue = green = red = 255;
            } else if (y >= stripeTop && y < stripeTop + 16 && ((x + step * 4) / 16) % 2 == 0) {
                blue = 0;
                green = 0;
                red = 200;
            }
            pixel[0] = blue;
            pixel[1] = green;
            pixel[2] = red;
            pixel[3] = 0;
        }
    }
}

void testFrame_release()
{
    std::free(captureBuffer);
    captureBuffer = nullptr;
    drawnStep = -1;
}

void capture_getSize(int32_t* widthOut, int32_t* heightOut)
{
    *widthOut = frameWidth;
    *heightOut = frameHeight;
}

uint8_t* capture_grab()
{
    if (captureBuffer == nullptr) {
        size_t bytes = static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight) * 4;
        captureBuffer = static_cast<uint8_t*>(std::malloc(bytes));
        if (captureBuffer == nullptr) {
            return nullptr;
        }
        drawnStep = -1;
    }
    int32_t step = testFrame_currentStep();
    if (step != drawnStep) {
        testFrame_draw(captureBuffer, frameWidth, frameHeight, step);
        drawnStep = step;
    }
    // The buffer stays owned here: callers must not free it, and testFrame_release or
    // testFrame_setSize invalidates the pointer.
    return captureBuffer;
}
