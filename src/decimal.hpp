#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

// Decimal text of integers, eight digits at a time.
//
// The report is mostly numbers, so their text sets the program's pace. The
// digits of a number below 10^8 are split in one 64-bit register (SWAR): the
// value becomes two four-digit halves in 32-bit lanes, then four two-digit
// pairs in 16-bit lanes, then eight one-digit bytes, each split by a
// multiply-and-shift that stays inside its lane. The text is what
// std::to_chars and the classic locale give: no padding, no plus sign.
namespace trojki::decimal {

// The longest text of a 64-bit integer: 20 digits of UINT64_MAX, or a minus
// sign and 19 digits of INT64_MIN.
inline constexpr int max_chars = std::numeric_limits<std::uint64_t>::digits10 + 1;
static_assert(max_chars == 20);
static_assert(std::numeric_limits<std::int64_t>::digits10 + 2 <= max_chars);

// The writers below may store this many bytes past the end they return; the
// bytes there are garbage for the caller to overwrite.
inline constexpr int overrun = 8;

namespace detail {

inline constexpr std::uint64_t ten_to_8 = 100'000'000;
inline constexpr std::uint64_t ascii_zeros = 0x3030'3030'3030'3030;

// The eight digits of value < 10^8, as byte values 0..9 with the most
// significant digit in the lowest byte.
constexpr std::uint64_t eight_digits(std::uint64_t value) noexcept
{
    // value / 100 == (value * 10486) >> 20 for value < 10^4, and the
    // product stays below 2^32; value / 10 == (value * 103) >> 10 for
    // value < 100, and the product stays below 2^16.
    const std::uint64_t halves = (value / 10'000) | ((value % 10'000) << 32);
    const std::uint64_t high_pairs = ((halves * 10'486) >> 20) & 0x0000'007F'0000'007F;
    const std::uint64_t pairs = high_pairs | ((halves - 100 * high_pairs) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F'000F'000F'000F;
    return tens | ((pairs - 10 * tens) << 8);
}

inline void store8(char* out, std::uint64_t bytes) noexcept
{
    if constexpr (std::endian::native == std::endian::big) {
        bytes = __builtin_bswap64(bytes);
    }
    std::memcpy(out, &bytes, sizeof bytes);
}

// value < 10^8, with exactly eight digits (leading zeros kept).
inline char* write_eight(char* out, std::uint64_t value) noexcept
{
    store8(out, eight_digits(value) | ascii_zeros);
    return out + 8;
}

// value < 10^8, without leading zeros ("0" for zero).
inline char* write_leading(char* out, std::uint64_t value) noexcept
{
    const std::uint64_t digits = eight_digits(value);
    // Leading zero digits are the lowest zero bytes; the marker on the last
    // digit keeps at least one digit when the value is 0.
    const int zeros = std::countr_zero(digits | (std::uint64_t{1} << 56)) / 8;
    store8(out, (digits | ascii_zeros) >> (8 * zeros));
    return out + 8 - zeros;
}

}  // namespace detail

// Writes the digits of `value` at `out` and returns the end of the text.
inline char* write_digits(char* out, std::uint64_t value) noexcept
{
    using detail::ten_to_8;
    if (value < ten_to_8) {
        return detail::write_leading(out, value);
    }
    if (value < ten_to_8 * ten_to_8) {
        out = detail::write_leading(out, value / ten_to_8);
        return detail::write_eight(out, value % ten_to_8);
    }
    out = detail::write_leading(out, value / (ten_to_8 * ten_to_8));
    value %= ten_to_8 * ten_to_8;
    out = detail::write_eight(out, value / ten_to_8);
    return detail::write_eight(out, value % ten_to_8);
}

// Writes `value` at `out`, with a minus sign when negative, and returns the
// end of the text.
inline char* write_decimal(char* out, std::int64_t value) noexcept
{
    auto magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;  // well defined, INT64_MIN included
    }
    return write_digits(out, magnitude);
}

}  // namespace trojki::decimal
