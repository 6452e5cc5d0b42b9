/*
 * Table-driven checks of three text parsers: a whole number, two numbers joined by "x", and
 * decimal seconds turned into milliseconds. Each table row becomes its own named test, which calls
 * the parser once and checks both the return value, 1 or 0, and the output. Outputs start at -7, a
 * result no row expects, so a refused text must leave them untouched. Rows share no state, so they
 * can run in any order.
 */
#include "common/vl_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
    // Ends up in the test's name, so it must be unique within its table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    const char* text;
    // Both bounds are inclusive: with 0 to 100, "100" passes and "101" is refused.
    int64_t min, max;
    bool ok;
    // Compared only when ok is true; the 0 in refused rows is a filler.
    int32_t value;
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

const NumberCase numberCases[] = {
    {"zero", "0", 0, 100, true, 0},
    {"inside", "50", 0, 100, true, 50},
    {"upper_bound", "100", 0, 100, true, 100},
    {"above_range", "101", 0, 100, false, 0},
    {"negative_refused", "-1", 0, 100, false, 0},
    {"negative_allowed", "-1000", -2000, 0, true, -1000},
    {"past_32_bits", "99999999999", 0, INT32_MAX, false, 0},
    {"past_64_bits", "99999999999999999999999", 0, INT32_MAX, false, 0},
    {"int32_max", "2147483647", 0, INT32_MAX, true, INT32_MAX},
    {"int32_min", "-2147483648", INT32_MIN, 0, true, INT32_MIN},
    {"empty", "", 0, 100, false, 0},
    {"sign_only", "-", 0, 100, false, 0},
    {"plus_sign", "+5", 0, 100, false, 0},
    {"leading_space", " 5", 0, 100, false, 0},
    {"trailing_text", "5ms", 0, 100, false, 0},
    {"hex", "0x10", 0, 100, false, 0},
    {"leading_zeros", "007", 0, 100, true, 7},
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, AcceptsOnlyWholeNumbersInTheRange)
{
    const NumberCase& c = GetParam();
    // A parser that stored 0 or a partial result before refusing would overwrite the -7 and fail
    // the second check.
    int32_t value = -7;
    EXPECT_EQ(vl_parseNumber(c.text, c.min, c.max, &value), c.ok ? 1 : 0);
    EXPECT_EQ(value, c.ok ? c.value : -7);
}

INSTANTIATE_TEST_SUITE_P(Table, NumberTest, testing::ValuesIn(numberCases),
                         [](const testing::TestParamInfo<NumberCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct PairCase {
    const char* name;
    const char* text;
    bool ok;
    int32_t first, second;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// "0x10" here means 0 by 10, refused because 0 is below the minimum of 1, not because it looks
// like hex.
const PairCase pairCases[] = {
    {"usual", "1920x1080", true, 1920, 1080},
    {"smallest", "1x1", true, 1, 1},
    {"wrapping_width", "99999999999x2", false, 0, 0},
    {"negative", "-5x10", false, 0, 0},
    {"zero", "0x10", false, 0, 0},
    {"above_range", "16385x10", false, 0, 0},
    {"no_cross", "1920", false, 0, 0},
    {"empty_second", "1920x", false, 0, 0},
    {"two_crosses", "10x10x10", false, 0, 0},
    {"trailing_text", "10x10px", false, 0, 0},
    {"spaces", "10 x 10", false, 0, 0},
};

class NumberPairTest : public testing::TestWithParam<PairCase> {};

TEST_P(NumberPairTest, AcceptsOnlyTwoWholeNumbersInTheRange)
{
    const PairCase& c = GetParam();
    int32_t first = -7;
    // Separate markers show that a bad second half also leaves the first output alone: "1920x"
    // must not store 1920.
    int32_t second = -7;
    EXPECT_EQ(vl_parseNumberPair(c.text, 1, 16384, &first, &second), c.ok ? 1 : 0);
    EXPECT_EQ(first, c.ok ? c.first : -7);
    EXPECT_EQ(second, c.ok ? c.second : -7);
}

INSTANTIATE_TEST_SUITE_P(Table, NumberPairTest, testing::ValuesIn(pairCases),
                         [](const testing::TestParamInfo<PairCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct SecondsCase {
    const char* name;
    const char* text;
    bool ok;
    // Milliseconds, while text is in seconds: "0.2" gives 200.
    int32_t ms;
};

void PrintTo(const SecondsCase& c, std::ostream* os) { *os << c.name; }

// The range is 0.05 s to a day, as vlreceiver's intervals.
const SecondsCase secondsCases[] = {
    {"whole", "5", true, 5000},
    {"tenths", "0.2", true, 200},
    {"smallest", "0.05", true, 50},
    {"largest", "86400", true, 86400000},
    {"below_range", "0.049", false, 0},
    {"zero", "0", false, 0},
    {"above_range", "86400.001", false, 0},
    {"past_64_bits", "99999999999999999999999", false, 0},
    {"four_decimals", "0.2501", false, 0},
    {"no_decimals_after_point", "5.", false, 0},
    {"no_whole_part", ".5", false, 0},
    {"negative", "-1", false, 0},
    {"negative_fraction", "1.-5", false, 0},
    {"exponent", "1e3", false, 0},
    {"infinity", "inf", false, 0},
    {"leading_space", " 5", false, 0},
    {"trailing_text", "5s", false, 0},
    {"two_points", "1.2.3", false, 0},
};

class SecondsTest : public testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsTest, AcceptsOnlyPlainDecimalSecondsInTheRange)
{
    const SecondsCase& c = GetParam();
    int32_t ms = -7;
    // The limits are in milliseconds, so "0.049" (49) and "86400.001" (86400001) each miss by one.
    // "0.2501" lies inside the range but is refused for its fourth decimal, finer than a
    // millisecond.
    EXPECT_EQ(vl_parseSecondsAsMs(c.text, 50, 86400000, &ms), c.ok ? 1 : 0);
    EXPECT_EQ(ms, c.ok ? c.ms : -7);
}

INSTANTIATE_TEST_SUITE_P(Table, SecondsTest, testing::ValuesIn(secondsCases),
                         [](const testing::TestParamInfo<SecondsCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
