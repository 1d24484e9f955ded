#pragma once

// The report's text, made fast: the blocks of the layout with their numbers,
// built in one large block and handed to the report file.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "decimal.hpp"
#include "interruption.hpp"
#include "progress_line.hpp"
#include "report_file.hpp"
#include "report_layout.hpp"
#include "triple_series.hpp"

namespace trojki {

// Writes the report's text into the report file a block at a time.
//
// The text is built in a block of its own and handed to the file a block at
// a time, so a report of any size costs the same memory and few system
// calls. After the first failure nothing more is written, and every call
// returns false.
class ReportWriter {
public:
    // `progress`, where given, hears of every block written; `interruption`,
    // where given, of the file whose space a signal gives back.
    explicit ReportWriter(std::ofstream& stream, TerminalProgress* progress = nullptr,
                          Interruption* interruption = nullptr);
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // `report_bytes`: the size of the report to come (report_size).
    bool open(const char* path, std::uint64_t report_bytes);
    bool write_header(std::int32_t range_value);
    bool write_triple(const Triple& triple);
    bool write_trailer();
    bool close();

    // The file's first failure, if any.
    const ReportError& error() const noexcept { return file_.error(); }

private:
    char* format_series_triple(char* out, std::uint64_t first_leg, std::uint64_t second_leg) const noexcept;
    char* format_any_triple(char* out, const Triple& triple) noexcept;
    bool make_room(std::size_t bytes);
    bool flush();
    bool stop() noexcept;

    ReportFile file_;
    std::unique_ptr<char[]> block_;
    char* position_;
    char* limit_;  // the block's end, or its start once the report has failed
    decimal::DigitCount first_leg_digits_;
    decimal::DigitCount second_leg_digits_;
    TerminalProgress* progress_;
    std::uint64_t written_ = 0;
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
