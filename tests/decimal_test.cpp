#include "decimal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace {
using trojki::decimal::max_chars;
using trojki::decimal::overrun;

// The buffer is no larger than the writers may touch, so AddressSanitizer
// catches a store past it.
using Buffer = std::array<char, max_chars + overrun>;

// The writer's text of `value` beside std::to_chars's.
template <typename Integer, typename Write>
void expect_to_chars_text(Integer value, Write write)
{
    Buffer text{};
    std::array<char, 32> expected{};
    const char* end = write(text.data(), value);
    const auto result = std::to_chars(expected.data(), expected.data() + expected.size(), value);
    EXPECT_EQ(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())),
              std::string_view(expected.data(), static_cast<std::size_t>(result.ptr - expected.data())));
}

// Each power of ten, the number before it and its negative: every digit
// count and every place where an eight-digit group starts or ends.
TEST(Decimal, EveryDigitCountIsExact)
{
    std::vector<std::int64_t> values{0, -1, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), 4'294'967'293,
                                     9'223'372'023'969'873'925};
    for (std::int64_t power = 1;; power *= 10) {
        values.insert(values.end(), {power - 1, power, power + 1, -power});
        if (power > std::numeric_limits<std::int64_t>::max() / 10) {
            break;
        }
    }
    for (const std::int64_t value : values) {
        expect_to_chars_text(value, trojki::decimal::write_decimal);
    }
    // Twenty digits take a third group of eight.
    for (const std::uint64_t value : {std::uint64_t{10'000'000'000'000'000'000u},
                                      std::numeric_limits<std::uint64_t>::max()}) {
        expect_to_chars_text(value, trojki::decimal::write_digits);
    }
}

}  // namespace
