/*
 * Checks the series of primitive Pythagorean triples whose hypotenuse is one above the longer leg,
 * index i giving legs 2i+1 and 2i(i+1). It covers known values up to the largest index, the
 * identity and coprimality for a spread of indices, and how for_each_triple walks the indices
 * below N in order and stops when its callback returns false.
 */
#include "triple_series.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <numeric>

namespace {
using trojki::Triple;

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

TEST(TripleSeries, KnownTriplesUpToTheLargestIndex)
{
    // Index int32_max - 1 is the largest that N = int32_max reaches: 2i(i+1) there is about
    // 9,22e18, just under the int64 maximum.
    const struct { std::int32_t index; Triple triple; } cases[] = {
        {1, {3, 4, 5}},
        {2, {5, 12, 13}},
        {5, {11, 60, 61}},
        {32767, {65535, 2147418112, 2147418113}},  // the last that fits 32 bits
        {32768, {65537, 2147549184, 2147549185}},
        {int32_max - 1, {4294967293, 9223372023969873924, 9223372023969873925}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trojki::triple_for(c.index), c.triple) << "i = " << c.index;
    }
}

TEST(TripleSeries, EveryTripleIsPrimitiveWithHypotenuseOneAboveTheLongerLeg)
{
    for (const std::int32_t i : {1, 2, 3, 99, 32767, 32768, 1'000'000, int32_max / 2, int32_max - 1}) {
        const Triple t = trojki::triple_for(i);
        EXPECT_EQ(t.hypotenuse, t.second_leg + 1) << i;
        // With c = b + 1, a^2 + b^2 = c^2 is a^2 = b + c, which fits 64 unsigned bits.
        const auto [a, b, c] = std::array<std::uint64_t, 3>{static_cast<std::uint64_t>(t.first_leg),
                                                            static_cast<std::uint64_t>(t.second_leg),
                                                            static_cast<std::uint64_t>(t.hypotenuse)};
        // With b = 2i(i+1), b + c = 4i^2 + 4i + 1 = (2i+1)^2 = a^2, and a = 2^32 - 3 at the last
        // index keeps a^2 below 2^64.
        EXPECT_EQ(a * a, b + c) << i;
        EXPECT_EQ(std::gcd(t.first_leg, t.second_leg), 1) << i;
    }
}

TEST(TripleSeries, RangeValueNGivesTheIndicesBelowIt)
{
    // N = 5 gives indices 1 to 4, whose last first leg is 2*4+1 = 9; any N of 1 or less gives
    // none.
    const struct { std::int32_t range_value, count; std::int64_t last_first_leg; } cases[] = {
        {std::numeric_limits<std::int32_t>::min(), 0, 0}, {-1, 0, 0}, {0, 0, 0}, {1, 0, 0},
        {2, 1, 3}, {5, 4, 9}, {32768, 32767, 65535},
    };
    for (const auto& c : cases) {
        std::int32_t count = 0;
        std::int64_t last_first_leg = 0;
        EXPECT_TRUE(trojki::for_each_triple(c.range_value, [&](const Triple& t) {
            EXPECT_EQ(t.first_leg, 2 * ++count + 1);  // ascending, one index at a time
            last_first_leg = t.first_leg;
            return true;
        }));
        EXPECT_EQ(count, c.count) << "N = " << c.range_value;
        EXPECT_EQ(last_first_leg, c.last_first_leg) << "N = " << c.range_value;
    }
    int visits = 0;
    // The third visit returns false, which ends the walk at once, so for_each_triple returns false
    // after three of the two billion or so triples that N = int32_max would give.
    EXPECT_FALSE(trojki::for_each_triple(int32_max, [&](const Triple&) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3);
}

}  // namespace
