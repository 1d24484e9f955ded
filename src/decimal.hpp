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

// Hands the text of `value` to `store(size, offset, word)` as 8-byte words,
// the first holding the leading digits and each further one eight more, and
// returns the text's size. `size` comes with every word, so that a caller
// may place a copy right after the text.
template <typename Store>
[[gnu::always_inline]] inline int emit_digits(std::uint64_t value, Store&& store) noexcept
{
    if (value < ten_to_8) {
        const LeadingDigits lead = leading_digits(value);
        store(lead.count, 0, lead.word);
        return lead.count;
    }
    if (value < ten_to_8 * ten_to_8) {
        const LeadingDigits lead = leading_digits(value / ten_to_8);
        const int size = lead.count + 8;
        store(size, 0, lead.word);
        store(size, lead.count, eight_digits(value % ten_to_8));
        return size;
    }
    const LeadingDigits lead = leading_digits(value / (ten_to_8 * ten_to_8));
    const std::uint64_t rest = value % (ten_to_8 * ten_to_8);
    const int size = lead.count + 16;
    store(size, 0, lead.word);
    store(size, lead.count, eight_digits(rest / ten_to_8));
    store(size, lead.count + 8, eight_digits(rest % ten_to_8));
    return size;
}

}  // namespace detail

// Writes the digits of `value` at `out` and returns the end of the text.
[[gnu::always_inline]] inline char* write_digits(char* out, std::uint64_t value) noexcept
{
    return out + detail::emit_digits(value, [out](int, int offset, std::uint64_t word) {
               detail::store8(out + offset, word);
           });
}

// Writes the digits of `value` at `out`, and again `gap` bytes after them,
// and returns the size of one text. The copy comes from registers, not from
// reading back what was just stored.
[[gnu::always_inline]] inline int write_digits_twice(char* out, int gap, std::uint64_t value) noexcept
{
    return detail::emit_digits(value, [out, gap](int size, int offset, std::uint64_t word) {
        detail::store8(out + offset, word);
        detail::store8(out + size + gap + offset, word);
    });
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
