#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// Decimal text of integers, four digits at a time from a table.
//
// The report is mostly numbers, so their text sets the program's pace. An
// eight-digit group costs one division by 10^4 and two loads from a table
// of "0000" to "9999" (40 KB), about half the work of splitting the digits
// arithmetically in one register (SWAR), which this replaced: the writer
// alone made the text for N = 10^7 in 0.083 s instead of 0.155 s (to
// /dev/null, best of 7 runs), and the program runs 114 instructions a triple
// instead of 157 (echo 1000000 | valgrind --tool=callgrind trojki, in a
// private root). The text is what std::to_chars and the classic locale give:
// no padding, no plus sign.
//
// The writers are always inlined: they run once per value in the report's
// hot loop, where a call costs more than the conversion, and GCC left them
// out of line in the release build.
namespace trojki::decimal {

// The longest text of a 64-bit integer: 20 digits of UINT64_MAX, or a minus
// sign and 19 digits of INT64_MIN.
inline constexpr int max_chars = std::numeric_limits<std::uint64_t>::digits10 + 1;
static_assert(max_chars == 20);
static_assert(std::numeric_limits<std::int64_t>::digits10 + 2 <= max_chars);

// The writers may store this many bytes past the end they return; the bytes
// there are garbage for the caller to overwrite.
inline constexpr int overrun = 8;

namespace detail {

inline constexpr std::uint64_t ten_to_8 = 100'000'000;
inline constexpr std::uint64_t ascii_zeros = 0x3030'3030'3030'3030;

// Text is built in 64-bit words whose lowest byte is the first character.
inline constexpr auto four_digit_words = [] {
    std::array<std::uint32_t, 10'000> words{};
    for (std::uint32_t value = 0; value < words.size(); ++value) {
        words[value] = (value / 1000 + 0x30) | (value / 100 % 10 + 0x30) << 8 |
                       (value / 10 % 10 + 0x30) << 16 | (value % 10 + 0x30) << 24;
    }
    return words;
}();

// The eight characters of value < 10^8, leading zeros included.
inline std::uint64_t eight_digits(std::uint64_t value) noexcept
{
    // Both halves are below 10^4, so they index the table on 32-bit targets too.
    const auto high = static_cast<std::size_t>(value / 10'000);
    const auto low = static_cast<std::size_t>(value - std::uint64_t{high} * 10'000);
    return four_digit_words[high] | std::uint64_t{four_digit_words[low]} << 32;
}

// value < 10^8 without its leading zeros ("0" for zero), and their count.
struct LeadingDigits {
    std::uint64_t word;
    int count;
};

inline LeadingDigits leading_digits(std::uint64_t value) noexcept
{
    const std::uint64_t text = eight_digits(value);
    // Leading zeros are the lowest bytes equal to '0'; the marker on the last
    // digit keeps at least one digit when the value is 0.
    const int zeros = std::countr_zero((text ^ ascii_zeros) | (std::uint64_t{1} << 56)) / 8;
    return {text >> (8 * zeros), 8 - zeros};
}

inline void store8(char* out, std::uint64_t word) noexcept
{
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    std::memcpy(out, &word, sizeof word);
}

// 10^0 .. 10^18: every power of ten that a signed 64-bit value can reach.
inline constexpr int max_signed_digits = std::numeric_limits<std::int64_t>::digits10 + 1;
static_assert(max_signed_digits == 19);
inline constexpr auto powers_of_ten = [] {
    std::array<std::uint64_t, max_signed_digits> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : powers) {
        entry = power;
        power *= 10;
    }
    return powers;
}();

}  // namespace detail

// The digits of a value as whole eight-digit words, leading zeros included:
// `low` holds the last eight, `middle` the eight before, `high` the rest.
struct DigitWords {
    std::uint64_t high;
    std::uint64_t middle;
    std::uint64_t low;
    int groups;  // how many of the words the value needs, from the low one up

    // The value one more, where the last digit is not 9.
    DigitWords last_digit_raised() const noexcept
    {
        return {high, middle, low + (std::uint64_t{1} << 56), groups};
    }
    bool last_digit_is_nine() const noexcept { return low >> 56 == '9'; }
};

// The digit count of the value written before, and the range of values that
// share it. A field of the report keeps its count for long runs of triples,
// so the writer knows where each number ends before its digits are made, and
// one triple's text need not wait for the conversions of the one before:
// that took the program's user time for N = 10^7 from 0.085 s, with the
// counts found after each conversion, to 0.066 s (bench/compare.sh 10000000
// 11 COMMIT, with COMMIT the program before the counts).
//
// It counts non-negative signed 64-bit values. The largest, INT64_MAX, is
// never held, so that a held value plus one still fits; neither is any
// negative value cast to unsigned.
class DigitCount {
public:
    bool holds(std::uint64_t value) const noexcept { return value - low_ < span_; }
    int count() const noexcept { return count_; }

    // Takes the count of `value`, from 0 to INT64_MAX.
    void take(std::int64_t value) noexcept
    {
        const auto magnitude = static_cast<std::uint64_t>(value);
        count_ = 1;
        while (count_ < detail::max_signed_digits && magnitude >= power(count_)) {
            ++count_;
        }
        low_ = count_ == 1 ? 0 : power(count_ - 1);
        const std::uint64_t high = count_ == detail::max_signed_digits
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : power(count_);
        span_ = high - low_;
    }

    // The digits of `value`, which this holds, as the words its count needs.
    [[gnu::always_inline]] DigitWords words(std::uint64_t value) const noexcept
    {
        using detail::eight_digits;
        using detail::ten_to_8;
        if (count_ <= 8) {
            return {0, 0, eight_digits(value), 1};
        }
        if (count_ <= 16) {
            return {0, eight_digits(value / ten_to_8), eight_digits(value % ten_to_8), 2};
        }
        const std::uint64_t rest = value % (ten_to_8 * ten_to_8);
        return {eight_digits(value / (ten_to_8 * ten_to_8)), eight_digits(rest / ten_to_8),
                eight_digits(rest % ten_to_8), 3};
    }

private:
    static std::uint64_t power(int exponent) noexcept
    {
        return detail::powers_of_ten[static_cast<std::size_t>(exponent)];
    }

    std::uint64_t low_ = 0;
    std::uint64_t span_ = 0;  // holds nothing until the first take
    int count_ = 0;
};

// Stores `words` so that their text ends at `end`. Up to seven bytes of
// leading zeros land before the value's first digit, for the caller to
// overwrite; nothing is stored at or after `end`.
[[gnu::always_inline]] inline void store_ending_at(char* end, const DigitWords& words) noexcept
{
    detail::store8(end - 8, words.low);
    if (words.groups > 1) {
        detail::store8(end - 16, words.middle);
    }
    if (words.groups > 2) {
        detail::store8(end - 24, words.high);
    }
}

// Writes the digits of `value` at `out` and returns the end of the text:
// the leading digits in a word of their own, then eight at a time.
[[gnu::always_inline]] inline char* write_digits(char* out, std::uint64_t value) noexcept
{
    using detail::eight_digits;
    using detail::leading_digits;
    using detail::store8;
    using detail::ten_to_8;
    if (value < ten_to_8) {
        const detail::LeadingDigits lead = leading_digits(value);
        store8(out, lead.word);
        return out + lead.count;
    }
    if (value < ten_to_8 * ten_to_8) {
        const detail::LeadingDigits lead = leading_digits(value / ten_to_8);
        store8(out, lead.word);
        store8(out + lead.count, eight_digits(value % ten_to_8));
        return out + lead.count + 8;
    }
    const detail::LeadingDigits lead = leading_digits(value / (ten_to_8 * ten_to_8));
    const std::uint64_t rest = value % (ten_to_8 * ten_to_8);
    store8(out, lead.word);
    store8(out + lead.count, eight_digits(rest / ten_to_8));
    store8(out + lead.count + 8, eight_digits(rest % ten_to_8));
    return out + lead.count + 16;
}

// Writes `value` at `out`, with a minus sign when negative, and returns the
// end of the text.
[[gnu::always_inline]] inline char* write_decimal(char* out, std::int64_t value) noexcept
{
    auto magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;  // well defined, INT64_MIN included
    }
    return write_digits(out, magnitude);
}

}  // namespace trojki::decimal
