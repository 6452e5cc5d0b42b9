// The access key (fresh, hex, compared in constant time, taken from the
// request target) and the slow-down of wrong keys per address.
#include "net/vl_web_access.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(WebKey, IsFreshHexOf128Bits)
{
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const std::string k = vl_webKeyNew();
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(WebKey, ComparesWholeKeysOnly)
{
    const std::string key = "3f9c0a1b2c3d4e5f60718293a4b5c6d7";
    EXPECT_TRUE(vl_webKeyEqual(key, key));
    // Each a copy of the key with one change (built by hand: string sums
    // of literals trip a false warning of GCC 12 at -O2).
    auto changed = [&](size_t at, char c) {
        std::string k = key;
        k[at] = c;
        return k;
    };
    std::string longer = key;
    longer.push_back('0');
    const struct {
        const char* name;
        std::string given;
    } wrong[] = {
        {"empty", ""},
        {"prefix", key.substr(0, 31)},
        {"longer", longer},
        {"last_digit", changed(31, '8')},
        {"first_digit", changed(0, '4')},
        {"upper_case", "3F9C0A1B2C3D4E5F60718293A4B5C6D7"},
        {"with_nul", changed(16, '\0')},
    };
    for (const auto& w : wrong)
        EXPECT_FALSE(vl_webKeyEqual(w.given, key)) << w.name;
    EXPECT_FALSE(vl_webKeyEqual("", ""));
}

TEST(WebKey, ComesFromTheQueryOfTheTarget)
{
    const struct {
        const char* target;
        const char* key;
    } cases[] = {
        {"/websockify?k=abc", "abc"},
        {"/websockify?x=1&k=abc&y=2", "abc"},
        {"/websockify?kk=abc", ""},
        {"/websockify?k=", ""},
        {"/websockify", ""},
        {"/websockify?x=k=abc", ""},
        {"/websockify?k=abc#k=def", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl_webKeyFromTarget(c.target), c.key) << c.target;
}

TEST(KeyThrottle, SlowsDownAnAddressAfterItsFreeTriesAndOnlyIt)
{
    VlKeyThrottle t;
    vl_keyThrottleInit(&t);
    const uint32_t a = 0x7f000002, b = 0x7f000003;
    uint32_t now = 5000;
    for (int i = 0; i < VL_KEY_FREE_TRIES; ++i) {
        EXPECT_EQ(vl_keyThrottleWait(&t, a, now), 0) << i;
        vl_keyThrottleWrong(&t, a, now);
    }
    // Then 1 s, 2 s, 4 s ... after each wrong key, up to 64 s.
    const int32_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000};
    for (int32_t w : waits) {
        EXPECT_EQ(vl_keyThrottleWait(&t, a, now), w);
        EXPECT_EQ(vl_keyThrottleWait(&t, a, now + uint32_t(w) - 1), 1);
        EXPECT_EQ(vl_keyThrottleWait(&t, b, now), 0);
        now += uint32_t(w);
        EXPECT_EQ(vl_keyThrottleWait(&t, a, now), 0);
        vl_keyThrottleWrong(&t, a, now);
    }
    // The count is kept while the address keeps trying within ten minutes,
    // and forgotten after ten quiet minutes.
    now += 599999;
    vl_keyThrottleWrong(&t, a, now);
    EXPECT_EQ(vl_keyThrottleWait(&t, a, now), 64000);
    now += 600000;
    EXPECT_EQ(vl_keyThrottleWait(&t, a, now), 0);
    vl_keyThrottleWrong(&t, a, now);
    EXPECT_EQ(vl_keyThrottleWait(&t, a, now), 0);
    // A good key forgets the address at once.
    for (int i = 0; i < 5; ++i)
        vl_keyThrottleWrong(&t, b, now);
    EXPECT_GT(vl_keyThrottleWait(&t, b, now), 0);
    vl_keyThrottleGood(&t, b);
    EXPECT_EQ(vl_keyThrottleWait(&t, b, now), 0);
}

TEST(KeyThrottle, AFullTableReplacesTheStalestAddress)
{
    VlKeyThrottle t;
    vl_keyThrottleInit(&t);
    uint32_t now = 1000;
    for (uint32_t i = 0; i < VL_KEY_ADDRESSES; ++i, ++now)
        for (int k = 0; k < VL_KEY_FREE_TRIES; ++k)
            vl_keyThrottleWrong(&t, 0x0a000001 + i, now);
    for (uint32_t i = 0; i < VL_KEY_ADDRESSES; ++i)
        EXPECT_GT(vl_keyThrottleWait(&t, 0x0a000001 + i, now), 0) << i;
    for (int k = 0; k < VL_KEY_FREE_TRIES; ++k)
        vl_keyThrottleWrong(&t, 0x0b000001, now);
    EXPECT_GT(vl_keyThrottleWait(&t, 0x0b000001, now), 0);
    EXPECT_EQ(vl_keyThrottleWait(&t, 0x0a000001, now), 0);  // the stalest went
    EXPECT_GT(vl_keyThrottleWait(&t, 0x0a000002, now), 0);
}

}  // namespace
