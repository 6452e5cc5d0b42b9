// The list of changed screen rectangles that sources report and the engine
// gathers.  Kept apart from the rest of the capture so that the engine can
// use it without the capture state.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "capture/capture_changes.h"

void capture_addChange(CaptureChanges* changes, const CaptureRect& rect)
{
    if (rect.right <= rect.left || rect.bottom <= rect.top) {
        return;
    }
    if (changes->count < CAPTURE_MAX_CHANGES) {
        changes->rects[changes->count++] = rect;
        return;
    }
    auto area = [](const CaptureRect& r) {
        return int64_t{r.right - r.left} * int64_t{r.bottom - r.top};
    };
    auto merged = [](const CaptureRect& a, const CaptureRect& b) {
        return CaptureRect{std::min(a.left, b.left), std::min(a.top, b.top),
                           std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
    };
    int32_t best = 0;
    int64_t bestGrowth = INT64_MAX;
    for (int32_t i = 0; i < changes->count; ++i) {
        const int64_t growth = area(merged(changes->rects[i], rect)) - area(changes->rects[i]);
        if (growth < bestGrowth) {
            bestGrowth = growth;
            best = i;
        }
    }
    changes->rects[best] = merged(changes->rects[best], rect);
}
