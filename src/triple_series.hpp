#pragma once

// The triple series: the triples of the report, each from its index alone.

#include <cstdint>

namespace trojki {

// The values are 64-bit although the index is 32-bit: from i = 32768 on the
// second leg no longer fits 32 bits, and at the largest index (2^31 - 2) the
// hypotenuse is still below 2^63.
struct Triple {
    std::int64_t first_leg;
    std::int64_t second_leg;
    std::int64_t hypotenuse;

    friend bool operator==(const Triple&, const Triple&) = default;
};

// Pythagorean triple whose hypotenuse is one more than the longer leg.
// Each value comes from the index alone, so a triple never depends on the
// one before it.
constexpr Triple triple_for(std::int32_t index) noexcept
{
    const std::int64_t i = index;
    return {2 * i + 1, 2 * ((i + 1) * i), 2 * (i * i + i) + 1};
}

// Hands the triples for the indices 1 .. range_value - 1 to `visit`, in
// ascending order and one at a time, until `visit` returns false. Returns
// false when it was stopped that way.
template <typename Visit>
bool for_each_triple(std::int32_t range_value, Visit&& visit)
{
    // i < range_value <= INT32_MAX, so ++i cannot overflow.
    for (std::int32_t i = 1; i < range_value; ++i) {
        if (!visit(triple_for(i))) {
            return false;
        }
    }
    return true;
}

}  // namespace trojki
