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
        if (!text.empty())
            text += ' ';
        text += std::to_string(r.left);
        text += ',';
        text += std::to_string(r.top);
        text += ',';
        text += std::to_string(r.right);
        text += ',';
        text += std::to_string(r.bottom);
    }
    return text;
}
