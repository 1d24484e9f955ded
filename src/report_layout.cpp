#include "report_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "decimal.hpp"
#include "triple_series.hpp"

namespace trojki {
namespace {

using namespace report_text;

// The smallest index in [1, past] whose second leg 2i(i+1) reaches `bound`,
// or `past`. The estimate from i >= (sqrt(2 bound + 1) - 1) / 2 is off by a
// little in a double, and the loops mend it with exact values. Up to
// INT32_MAX, a second leg still fits 64 bits.
std::int64_t first_second_leg_reaching(std::uint64_t bound, std::int64_t past) noexcept
{
    const auto second_leg = [](std::int64_t i) {
        return static_cast<std::uint64_t>(triple_for(static_cast<std::int32_t>(i)).second_leg);
    };
    const double estimate = (std::sqrt(2.0 * static_cast<double>(bound) + 1.0) - 1.0) / 2.0;
    auto i = std::clamp(static_cast<std::int64_t>(estimate), std::int64_t{1}, past);
    while (i > 1 && second_leg(i - 1) >= bound) {
        --i;
    }
    while (i < past && second_leg(i) < bound) {
        ++i;
    }
    return i;
}

// The digits of one value for each index 1 .. last, where the value grows
// with the index: one each, and one more for every power of ten reached.
template <typename FirstReaching>
std::uint64_t digits_of_values(std::int64_t last, FirstReaching first_reaching) noexcept
{
    auto digits = static_cast<std::uint64_t>(last);
    for (std::size_t k = 1; k < decimal::detail::powers_of_ten.size(); ++k) {
        digits += static_cast<std::uint64_t>(last + 1 - first_reaching(decimal::detail::powers_of_ten[k]));
    }
    return digits;
}

}  // namespace

std::uint64_t report_size(std::int32_t range_value) noexcept
{
    char range_text[decimal::max_chars + decimal::overrun];
    const auto range_chars = static_cast<std::uint64_t>(decimal::write_decimal(range_text, range_value) - range_text);
    const std::int64_t last = range_value > 1 ? std::int64_t{range_value} - 1 : 0;
    const std::int64_t past = last + 1;
    // First legs 2i + 1 reach an even power p from i = p / 2 on. A
    // hypotenuse reaches p where its second leg reaches p - 1.
    const std::uint64_t first_legs = digits_of_values(last, [past](std::uint64_t power) {
        return std::min(static_cast<std::int64_t>(power / 2), past);
    });
    const std::uint64_t second_legs = digits_of_values(last, [past](std::uint64_t power) {
        return first_second_leg_reaching(power, past);
    });
    const std::uint64_t hypotenuses = digits_of_values(last, [past](std::uint64_t power) {
        return first_second_leg_reaching(power - 1, past);
    });
    return header.size() + range_chars + separator.size() + static_cast<std::uint64_t>(last) * triple_text_bytes +
           first_legs + second_legs + hypotenuses + trailer.size();
}

}  // namespace trojki
