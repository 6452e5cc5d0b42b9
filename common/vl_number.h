// Strict reading of numbers given on command lines.
//
// The whole text must be a decimal number (an optional minus sign, then
// digits, nothing before or after), and it must lie in the given range.
// Anything else, including a value too large for 64 bits, is refused: an
// option value that is read only in part, or wraps, silently means
// something else than what was typed.
#pragma once

#include <cstdint>

// Reads text into *value when it is a whole decimal number within
// [min, max].  Returns 1 on success, 0 otherwise (*value is then untouched).
int32_t vl_parseNumber(const char* text, int64_t min, int64_t max, int32_t* value);

// Reads "<first>x<second>" (for example 1920x1080) with both numbers within
// [min, max].  Returns 1 on success, 0 otherwise (nothing is written then).
int32_t vl_parseNumberPair(const char* text, int64_t min, int64_t max, int32_t* first,
                           int32_t* second);

// Reads a number of seconds with at most three decimals ("5", "0.2",
// "0.05"; no sign, no exponent, nothing before or after) into milliseconds
// within [minMs, maxMs].  More decimals are refused rather than cut.
// Returns 1 on success, 0 otherwise (*ms is then untouched).
int32_t vl_parseSecondsAsMs(const char* text, int64_t minMs, int64_t maxMs, int32_t* ms);
