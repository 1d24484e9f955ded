#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "decimal.hpp"
#include "triple_series.hpp"

namespace trojki {

inline constexpr const char* report_path = "/trojki_pi.txt";

namespace report_text {
inline constexpr std::string_view header =
    "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: ";
inline constexpr std::string_view separator = "\n**********";
inline constexpr std::string_view first_leg_label = "\nTrojkat: \nPrzyprostokatna 1: ";
inline constexpr std::string_view second_leg_label = "\nPrzyprostokatna 2: ";
inline constexpr std::string_view hypotenuse_label = "\nPrzeciwprostokantna: ";
inline constexpr std::string_view trailer = "\n\nBadanie zakonczone!";

inline constexpr std::size_t max_triple_bytes = first_leg_label.size() + second_leg_label.size() +
                                                hypotenuse_label.size() + separator.size() +
                                                3 * decimal::max_chars;

inline char* put(char* out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}
}  // namespace report_text

// Writes the report through a file stream that its caller owns.
//
// The text is built in a block of its own and handed to the stream a block at
// a time, so a report of any size costs the same memory and few system calls.
// The first failure (open, write or close) is kept with its errno; after it
// nothing more is written, and every call returns false.
class ReportWriter {
public:
    explicit ReportWriter(std::ofstream& stream);

    bool open(const char* path);
    bool write_header(std::int32_t range_value);
    bool write_triple(const Triple& triple);
    bool write_trailer();
    bool close();

    // errno of the first failure, or 0.
    int error() const noexcept { return error_; }

private:
    char* format_triple(char* out, const Triple& triple) noexcept;
    bool make_room(std::size_t bytes);
    bool flush();
    bool succeeded(bool condition);

    std::ofstream& stream_;
    std::unique_ptr<char[]> block_;
    char* position_;
    char* limit_;  // the block's end, or its start once the report has failed
    int error_ = 0;
};

// Inline, with the text built in place: this is the loop the whole report
// runs through.
inline bool ReportWriter::write_triple(const Triple& triple)
{
    if (static_cast<std::size_t>(limit_ - position_) < report_text::max_triple_bytes && !flush()) {
        return false;
    }
    position_ = format_triple(position_, triple);
    return true;
}

inline char* ReportWriter::format_triple(char* out, const Triple& triple) noexcept
{
    using report_text::put;
    out = put(out, report_text::first_leg_label);
    out = decimal::write_decimal(out, triple.first_leg);
    out = put(out, report_text::second_leg_label);
    // In this series the hypotenuse is always the second leg plus one, and
    // the second leg is even, so its text is the second leg's with the last
    // digit raised: one conversion serves both. (hypotenuse > second leg >= 0
    // keeps the subtraction from overflowing.)
    if (triple.second_leg >= 0 && triple.hypotenuse > triple.second_leg &&
        triple.hypotenuse - triple.second_leg == 1) {
        constexpr auto gap = static_cast<int>(report_text::hypotenuse_label.size());
        const int digits = decimal::write_digits_twice(
            out, gap, static_cast<std::uint64_t>(triple.second_leg));
        out = put(out + digits, report_text::hypotenuse_label);
        char& last_digit = out[digits - 1];
        if (last_digit != '9') {
            ++last_digit;
            out += digits;
        } else {
            out = decimal::write_decimal(out, triple.hypotenuse);
        }
    } else {
        out = put(decimal::write_decimal(out, triple.second_leg), report_text::hypotenuse_label);
        out = decimal::write_decimal(out, triple.hypotenuse);
    }
    return put(out, report_text::separator);
}

}  // namespace trojki
