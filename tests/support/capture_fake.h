// The tests' fake screen: a screen source whose size, pitch, pixels,
// change reports and failing step the test chooses, and which records what
// is made and freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_source.h"

// A screen whose pixels, pitch and failures the test chooses (FakeScreen).
extern const CaptureSourceOps captureFakeSource;

// Steps of the fake at which a test can make it fail.
enum FakeStep : int32_t {
    FAKE_FAIL_NONE = 0,
    FAKE_FAIL_OPEN = 1,
    FAKE_FAIL_SIZE = 2,
    FAKE_FAIL_READER = 3,
    FAKE_FAIL_IMAGE = 4,
    FAKE_FAIL_READ = 5,
    FAKE_FAIL_LOCK = 6,
};

// The fake screen: the test sets the size, pitch and pixels, and may make one
// step fail.  The fake records what is made and freed.
struct FakeScreen {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;            // bytes per row, at least width x 4
    std::vector<uint8_t> pixels;  // pitch x height bytes
    int32_t failAt = FAKE_FAIL_NONE;
    void (*onRead)(FakeScreen* fake) = nullptr;  // called inside each read

    // Change reports: with reportsChanges set before the open, the fake has
    // a descriptor that report() makes readable, and gives the reported
    // rectangles (or "unknown") to the next takeChanges.
    int32_t reportsChanges = 0;
    int32_t eventFd = -1;
    std::vector<CaptureRect> reports;
    int32_t reportUnknown = 0;
    void report(const CaptureRect& rect);
    void reportAllUnknown();
    // Area reads: how many, and the last area asked for.
    int32_t areaReads = 0;
    CaptureRect lastArea = {};
    // A screen gone for good: the status text the source's lost() gives
    // (null: the screen is there) and its cause.
    const char* lostStatus = nullptr;
    std::string lostCause;

    // What is alive, and every call in order ("open size reader image read
    // lock unlock releaseImage releaseReader close").
    int32_t isOpen = 0;
    int32_t hasReader = 0;
    int32_t hasImage = 0;
    int32_t reads = 0;
    std::string calls;

    // Makes width x height pixels with the given pitch: pixel (x, y) gets
    // colour pixelColour(x, y) (0xRRGGBB) and fourth byte 0x77; the bytes
    // between the end of a row's pixels and the pitch are 0xEE.
    void fill(int32_t w, int32_t h, int32_t rowPitch);
    static uint32_t pixelColour(int32_t x, int32_t y);
};

CaptureSourceSpec capture_fakeSpec(FakeScreen* fake);
