#pragma once

// The report's layout: its texts, byte for byte, and its size from N alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decimal.hpp"

namespace trojki {

namespace report_text {
inline constexpr std::string_view header =
    "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: ";
inline constexpr std::string_view separator = "\n**********";
inline constexpr std::string_view first_leg_label = "\nTrojkat: \nPrzyprostokatna 1: ";
inline constexpr std::string_view second_leg_label = "\nPrzyprostokatna 2: ";
inline constexpr std::string_view hypotenuse_label = "\nPrzeciwprostokantna: ";
inline constexpr std::string_view trailer = "\n\nBadanie zakonczone!";

// The header with N and its separator, at their longest.
inline constexpr std::size_t max_header_bytes = header.size() + decimal::max_chars + separator.size();
// A triple's block and its separator, but for the digits of its values.
inline constexpr std::size_t triple_text_bytes =
    first_leg_label.size() + second_leg_label.size() + hypotenuse_label.size() + separator.size();
inline constexpr std::size_t max_triple_bytes = triple_text_bytes + 3 * decimal::max_chars;

// A label stored after the number that follows it covers the leading zeros
// that the number's digit words put before it (decimal::store_ending_at).
static_assert(std::min({first_leg_label.size(), second_leg_label.size(), hypotenuse_label.size()}) >= 7);

inline char* put(char* out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}
}  // namespace report_text

// The report's size in bytes for `range_value`, exactly, without a triple
// written: the values change their digit counts only at powers of ten.
std::uint64_t report_size(std::int32_t range_value) noexcept;

}  // namespace trojki
