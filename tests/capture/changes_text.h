// A change list as text for the capture tests' expectations: "unknown", or
// "left,top,right,bottom" of each rectangle, separated by spaces.
#pragma once

#include <string>

#include "capture/capture.h"

inline std::string changesText(const CaptureChanges& changes)
{
    if (changes.unknown)
        return "unknown";
    std::string text;
    for (int32_t i = 0; i < changes.count; ++i) {
        const CaptureRect& r = changes.rects[i];
        text += (text.empty() ? "" : " ") + std::to_string(r.left) + "," + std::to_string(r.top) +
                "," + std::to_string(r.right) + "," + std::to_string(r.bottom);
    }
    return text;
}
