#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "decimal.hpp"
#include "progress_line.hpp"
#include "triple_series.hpp"

namespace trojki {

inline constexpr const char* report_path = "/trojki_pi.txt";

// ReportWriter::error() when another process holds the report's lock: no
// errno, since the system's EWOULDBLOCK says nothing of why.
inline constexpr int report_in_use = -1;
// ReportWriter::error() when the report is bigger than its file system's
// free space: found before it is emptied, where ENOSPC would come too late.
inline constexpr int report_too_big = -2;

namespace report_text {
inline constexpr std::string_view header =
    "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: ";
inline constexpr std::string_view separator = "\n**********";
inline constexpr std::string_view first_leg_label = "\nTrojkat: \nPrzyprostokatna 1: ";
inline constexpr std::string_view second_leg_label = "\nPrzyprostokatna 2: ";
inline constexpr std::string_view hypotenuse_label = "\nPrzeciwprostokantna: ";
inline constexpr std::string_view trailer = "\n\nBadanie zakonczone!";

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

// The report that cannot fit its file system: ReportWriter::error() is
// report_too_big, and this says by how much.
struct SpaceShortage {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
};

// Writes the report through a file stream that its caller owns.
//
// The text is built in a block of its own and handed to the stream a block at
// a time, so a report of any size costs the same memory and few system calls.
// The first failure (open, write or close) is kept with its errno; after it
// nothing more is written, and every call returns false.
//
// The report is locked with flock(2) from before it is emptied until it is
// closed. Emptied under another run, that run would go on writing at its own
// offset, leaving NUL bytes and its tail after this report; flock(2) is the
// lock flock(1) takes, so a reader can also wait for a whole report.
//
// A report that certainly cannot fit its file system is refused once locked,
// before it is emptied: written until the disk filled, it would cost the old
// report and leave every other process without space.
class ReportWriter {
public:
    // `progress`, where given, hears of every block written.
    explicit ReportWriter(std::ofstream& stream, TerminalProgress* progress = nullptr);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // `report_bytes`: the size of the report to come (report_size).
    bool open(const char* path, std::uint64_t report_bytes);
    bool write_header(std::int32_t range_value);
    bool write_triple(const Triple& triple);
    bool write_trailer();
    bool close();

    // errno of the first failure, report_in_use, report_too_big, or 0.
    int error() const noexcept { return error_; }
    // Set where the error is report_too_big.
    SpaceShortage shortage() const noexcept { return shortage_; }

private:
    char* format_series_triple(char* out, std::uint64_t first_leg, std::uint64_t second_leg) const noexcept;
    char* format_any_triple(char* out, const Triple& triple) noexcept;
    bool has_room_for(std::uint64_t report_bytes);
    bool open_stream_on_lock(const char* path);
    bool make_room(std::size_t bytes);
    bool flush();
    bool succeeded(bool condition);
    bool fail(int error);
    void unlock() noexcept;

    std::ofstream& stream_;
    int lock_fd_ = -1;  // the report, open only to hold its lock
    std::unique_ptr<char[]> block_;
    char* position_;
    char* limit_;  // the block's end, or its start once the report has failed
    int error_ = 0;
    decimal::DigitCount first_leg_digits_;
    decimal::DigitCount second_leg_digits_;
    TerminalProgress* progress_;
    std::uint64_t written_ = 0;
    SpaceShortage shortage_;
};

// Inline, with the text built in place: this is the loop the whole report
// runs through.
[[gnu::always_inline]] inline bool ReportWriter::write_triple(const Triple& triple)
{
    if (static_cast<std::size_t>(limit_ - position_) < report_text::max_triple_bytes && !flush()) {
        return false;
    }
    const auto first_leg = static_cast<std::uint64_t>(triple.first_leg);
    const auto second_leg = static_cast<std::uint64_t>(triple.second_leg);
    // A held second leg lies below INT64_MAX, so adding one cannot overflow.
    if (first_leg_digits_.holds(first_leg) && second_leg_digits_.holds(second_leg) &&
        triple.hypotenuse == triple.second_leg + 1) [[likely]] {
        if (char* end = format_series_triple(position_, first_leg, second_leg)) {
            position_ = end;
            return true;
        }
    }
    position_ = format_any_triple(position_, triple);
    return true;
}

// A triple whose legs keep the digit counts of the triple before and whose
// hypotenuse is the second leg plus one, as in this series. Every number's
// end is known from the counts alone, before its digits are made. The
// hypotenuse is the second leg's text with the last digit raised, stored
// again from registers. Returns null, having stored nothing that counts, for
// a second leg ending in 9, where raising it would carry.
[[gnu::always_inline]] inline char* ReportWriter::format_series_triple(
    char* out, std::uint64_t first_leg, std::uint64_t second_leg) const noexcept
{
    using namespace report_text;
    char* const first_leg_end = out + first_leg_label.size() + first_leg_digits_.count();
    char* const second_leg_end = first_leg_end + second_leg_label.size() + second_leg_digits_.count();
    char* const hypotenuse_end = second_leg_end + hypotenuse_label.size() + second_leg_digits_.count();
    const decimal::DigitWords second_leg_words = second_leg_digits_.words(second_leg);
    if (second_leg_words.last_digit_is_nine()) [[unlikely]] {
        return nullptr;
    }
    decimal::store_ending_at(first_leg_end, first_leg_digits_.words(first_leg));
    decimal::store_ending_at(second_leg_end, second_leg_words);
    decimal::store_ending_at(hypotenuse_end, second_leg_words.last_digit_raised());
    // After the digits: each label covers the leading zeros stored before
    // the number that follows it.
    put(out, first_leg_label);
    put(first_leg_end, second_leg_label);
    put(second_leg_end, hypotenuse_label);
    return put(hypotenuse_end, separator);
}

}  // namespace trojki
