/*
 * Turns command-line text into 32-bit integers, either singly, as a pair split at an x, or as
 * seconds scaled to milliseconds. Each public function checks its arguments, cuts the text into
 * spans and has one shared digit reader convert them in 64 bits. Results are stored only after
 * every check has passed, so a refusal leaves the outputs untouched.
 */
#include "common/vl_number.h"

#include <climits>
#include <cstring>

namespace {

// Reads the decimal number in [text, text + length).  Returns 0 when it is
// not one, or when it leaves the range.
int32_t vl_parseSpan(const char* text, size_t length, int64_t min, int64_t max, int64_t* value)
{
    size_t i = 0;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == length) {
        return 0;
    }
    // Accumulated as a negative number, which reaches INT64_MIN as well.
    int64_t result = 0;
    for (; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        const int64_t digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, a digit 8 still fits and gives INT64_MIN, while 9 is refused.
        if (result < (INT64_MIN + digit) / 10) {
            return 0;  // past 64 bits, so past any range
        }
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == INT64_MIN) {
            return 0;
        }
        result = -result;
    }
    if (result < min || result > max) {
        return 0;
    }
    *value = result;
    return 1;
}

}  // namespace

int32_t vl_parseNumber(const char* text, int64_t min, int64_t max, int32_t* value)
{
    // Limits outside 32 bits are refused, so the narrowing cast below cannot change the value.
    if (text == nullptr || min < INT32_MIN || max > INT32_MAX) {
        return 0;
    }
    int64_t result = 0;
    if (!vl_parseSpan(text, std::strlen(text), min, max, &result)) {
        return 0;
    }
    *value = static_cast<int32_t>(result);
    return 1;
}

int32_t vl_parseNumberPair(const char* text, int64_t min, int64_t max, int32_t* first,
                           int32_t* second)
{
    if (text == nullptr || min < INT32_MIN || max > INT32_MAX) {
        return 0;
    }
    // Splits at the first x; in "1x2x3" the second span is "2x3", which fails on its x.
    const char* cross = std::strchr(text, 'x');
    if (cross == nullptr) {
        return 0;
    }
    int64_t a = 0;
    int64_t b = 0;
    if (!vl_parseSpan(text, static_cast<size_t>(cross - text), min, max, &a) ||
        !vl_parseSpan(cross + 1, std::strlen(cross + 1), min, max, &b)) {
        return 0;
    }
    *first = static_cast<int32_t>(a);
    *second = static_cast<int32_t>(b);
    return 1;
}

int32_t vl_parseSecondsAsMs(const char* text, int64_t minMs, int64_t maxMs, int32_t* ms)
{
    if (text == nullptr || text[0] == '-' || minMs < 0 || maxMs > INT32_MAX) {
        return 0;
    }
    const char* point = std::strchr(text, '.');
    const size_t wholeLength = point != nullptr ? static_cast<size_t>(point - text)
                                                : std::strlen(text);
    int64_t seconds = 0;
    // An empty whole part fails here, so ".5" is refused.
    if (!vl_parseSpan(text, wholeLength, 0, maxMs / 1000, &seconds)) {
        return 0;
    }
    int64_t fraction = 0;
    if (point != nullptr) {
        const size_t digits = std::strlen(point + 1);
        // The sign needs its own test because "-0" would parse as 0 and pass the range.
        if (digits == 0 || digits > 3 || point[1] == '-' ||
            !vl_parseSpan(point + 1, digits, 0, 999, &fraction)) {
            return 0;
        }
        // Scales to thousandths: "0.05" has two digits, so 5 becomes 50.
        for (size_t i = digits; i < 3; ++i) {
            fraction *= 10;
        }
    }
    const int64_t result = seconds * 1000 + fraction;
    if (result < minMs || result > maxMs) {
        return 0;
    }
    *ms = static_cast<int32_t>(result);
    return 1;
}
