// A screen source for tests: the test chooses the size, the pitch, the
// pixels and the step that fails; the fake records what is made and freed.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/support/capture_fake.h"

namespace {

// The handle is the test's own FakeScreen, as fake_open returned it, so the cast back is exact and
// nothing here allocates or frees the object.
FakeScreen* fakeOf(void* screen) { return static_cast<FakeScreen*>(screen); }

// Puts a space between names but none in front, so a test can compare the whole string: after an
// open and a size query it reads "open size".
void fake_note(FakeScreen* fake, const char* call)
{
    if (!fake->calls.empty()) {
        fake->calls += ' ';
    }
    fake->calls += call;
}

// No new object is made, so the test can still look at its FakeScreen after the close. A refusal
// returns before the note and leaves no trace in calls.
void* fake_open(const CaptureSourceSpec* sourceSpec, char* cause)
{
    FakeScreen* fake = static_cast<FakeScreen*>(sourceSpec->arg);
    if (fake == nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "fake screen: none given");
        return nullptr;
    }
    if (fake->failAt == FAKE_FAIL_OPEN) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "fake screen: open refused");
        return nullptr;
    }
    fake_note(fake, "open");
    fake->isOpen = 1;
    if (fake->reportsChanges) {
        // Non-blocking, because fake_takeChanges reads it even when nothing was reported; a
        // blocking descriptor would hang there.
        fake->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return fake;
}

int32_t fake_getScreenSize(void* screen, int32_t* width, int32_t* height, char* cause)
{
    FakeScreen* fake = fakeOf(screen);
    if (fake->failAt == FAKE_FAIL_SIZE) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "fake screen: size refused");
        return 0;
    }
    fake_note(fake, "size");
    *width = fake->width;
    *height = fake->height;
    return 1;
}

int32_t fake_createReader(void* screen, char* cause)
{
    FakeScreen* fake = fakeOf(screen);
    if (fake->failAt == FAKE_FAIL_READER) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "fake screen: reader refused");
        return 0;
    }
    fake_note(fake, "reader");
    fake->hasReader = 1;
    return 1;
}

int32_t fake_createImage(void* screen, int32_t, int32_t, char* cause)
{
    FakeScreen* fake = fakeOf(screen);
    if (fake->failAt == FAKE_FAIL_IMAGE) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "fake screen: image refused");
        return 0;
    }
    fake_note(fake, "image");
    fake->hasImage = 1;
    return 1;
}

// Unlike the steps before it, a read that is set to fail is still logged and counted.
int32_t fake_read(void* screen)
{
    FakeScreen* fake = fakeOf(screen);
    fake_note(fake, "read");
    ++fake->reads;
    // The hook runs before failAt is looked at, so it can change the pixels this read delivers or
    // make this same read fail.
    if (fake->onRead != nullptr) {
        fake->onRead(fake);
    }
    return fake->failAt == FAKE_FAIL_READ ? 0 : 1;
}

// The caller gets a pointer into the pixels vector, not a copy; a fill() between lock and unlock
// may leave it dangling. A refusal gives no text, as the call has no cause parameter.
int32_t fake_lock(void* screen, const uint8_t** base, int32_t* pitch)
{
    FakeScreen* fake = fakeOf(screen);
    if (fake->failAt == FAKE_FAIL_LOCK) {
        return 0;
    }
    fake_note(fake, "lock");
    *base = fake->pixels.data();
    *pitch = fake->pitch;
    return 1;
}

void fake_unlock(void* screen) { fake_note(fakeOf(screen), "unlock"); }

void fake_releaseImage(void* screen)
{
    fake_note(fakeOf(screen), "releaseImage");
    // A flag, not a count: a second release leaves it 0 and shows only as a repeated name in
    // calls.
    fakeOf(screen)->hasImage = 0;
}

void fake_releaseReader(void* screen)
{
    fake_note(fakeOf(screen), "releaseReader");
    fakeOf(screen)->hasReader = 0;
}

void fake_close(void* screen)
{
    FakeScreen* fake = fakeOf(screen);
    fake_note(fake, "close");
    fake->isOpen = 0;
    if (fake->eventFd >= 0) {
        close(fake->eventFd);
        // Back to -1 so that a later report() does not write to a closed number, which may by then
        // belong to another file.
        fake->eventFd = -1;
    }
}

int32_t fake_changeFd(void* screen) { return fakeOf(screen)->eventFd; }

void fake_takeChanges(void* screen, CaptureChanges* changes)
{
    FakeScreen* fake = fakeOf(screen);
    uint64_t counter = 0;
    // One read takes the whole counter: after three reports it returns 3 and the descriptor is no
    // longer readable. The rectangles come from reports, so the value itself is not used.
    if (fake->eventFd >= 0 && read(fake->eventFd, &counter, sizeof counter) < 0) {
        counter = 0;  // nothing reported since the last call
    }
    for (const CaptureRect& rect : fake->reports) {
        capture_addChange(changes, rect);
    }
    fake->reports.clear();
    if (fake->reportUnknown) {
        changes->unknown = 1;
        fake->reportUnknown = 0;
    }
}

// Stores the area as two corners, the second one exclusive: x 10, y 20, width 30, height 40
// becomes 10, 20, 40, 60. An ordinary read follows, so reads, calls, onRead and FAKE_FAIL_READ
// apply here too.
int32_t fake_readArea(void* screen, int32_t x, int32_t y, int32_t width, int32_t height)
{
    FakeScreen* fake = fakeOf(screen);
    ++fake->areaReads;
    fake->lastArea = CaptureRect{x, y, x + width, y + height};
    return fake_read(screen);
}

const char* fake_describe(void*) { return "fake screen"; }

// While lostStatus is null, cause is left untouched.
const char* fake_lost(void* screen, char* cause)
{
    FakeScreen* fake = fakeOf(screen);
    if (fake->lostStatus != nullptr) {
        snprintf(cause, CAPTURE_CAUSE_SIZE, "%s", fake->lostCause.c_str());
    }
    return fake->lostStatus;
}

}  // namespace

// Designated initialisers must stand in the order in which CaptureSourceOps declares its members.
const CaptureSourceOps captureFakeSource = {
    .name = "fake",
    .open = fake_open,
    .getScreenSize = fake_getScreenSize,
    .createReader = fake_createReader,
    .createImage = fake_createImage,
    .read = fake_read,
    .lock = fake_lock,
    .unlock = fake_unlock,
    .releaseImage = fake_releaseImage,
    .releaseReader = fake_releaseReader,
    .close = fake_close,
    .describe = fake_describe,
    .changeFd = fake_changeFd,
    .takeChanges = fake_takeChanges,
    .readArea = fake_readArea,
    .lost = fake_lost,
};

// The spec only borrows fake, which must outlive each screen opened through it.
CaptureSourceSpec capture_fakeSpec(FakeScreen* fake)
{
    CaptureSourceSpec sourceSpec = {};
    sourceSpec.ops = &captureFakeSource;
    sourceSpec.arg = fake;
    return sourceSpec;
}

void FakeScreen::report(const CaptureRect& rect)
{
    // Stored before the descriptor is raised, so whoever wakes up finds the rectangle. Without a
    // descriptor it still waits here for the next takeChanges.
    reports.push_back(rect);
    const uint64_t one = 1;
    if (eventFd >= 0 && write(eventFd, &one, sizeof one) < 0) {
        return;  // the counter is full: the descriptor is readable anyway
    }
}

void FakeScreen::reportAllUnknown()
{
    reportUnknown = 1;
    const uint64_t one = 1;
    if (eventFd >= 0 && write(eventFd, &one, sizeof one) < 0) {
        return;
    }
}

uint32_t FakeScreen::pixelColour(int32_t x, int32_t y)
{
    // Red from x, green from y, blue from both: a distinct value per pixel
    // for screens up to 4096 x 4096.
    const uint32_t red = static_cast<uint32_t>(x) & 0xff;
    const uint32_t green = static_cast<uint32_t>(y) & 0xff;
    // Blue holds bits 8 to 11 of x in its low half and those of y in its high half: pixel (300,
    // 600) has red 0x2c, green 0x58 and blue 0x21, so 0x2c5821.
    const uint32_t blue = ((static_cast<uint32_t>(x) >> 8) & 0x0f) |
                          (((static_cast<uint32_t>(y) >> 8) & 0x0f) << 4);
    return (red << 16) | (green << 8) | blue;
}

void FakeScreen::fill(int32_t w, int32_t h, int32_t rowPitch)
{
    width = w;
    height = h;
    pitch = rowPitch;
    // The loop overwrites only the first w x 4 bytes of each row, so the padding keeps this value:
    // with w 2, h 2 and pitch 12, bytes 8 to 11 and 20 to 23 stay 0xEE. A pitch below w x 4 would
    // make rows overlap and the last one run past the end.
    pixels.assign(static_cast<size_t>(rowPitch) * h, 0xEE);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(y) * rowPitch;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t colour = pixelColour(x, y);
            row[x * 4 + 0] = static_cast<uint8_t>(colour);        // blue
            row[x * 4 + 1] = static_cast<uint8_t>(colour >> 8);   // green
            row[x * 4 + 2] = static_cast<uint8_t>(colour >> 16);  // red
            row[x * 4 + 3] = 0x77;
        }
    }
}
