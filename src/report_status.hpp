#pragma once

// Where the report stands, and every line the run says of it: the phases of
// its life, its first failure, and the texts for each.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trojki {

inline constexpr const char* report_path = "/trojki_pi.txt";

// The report's life, in order; a run cut short says what the phase it was
// in leaves behind.
enum class Phase : int {
    untouched,  // locked, perhaps, but not yet emptied: the old report is whole
    emptied,    // the old report is gone, the new one not yet whole
    whole,      // every byte handed over, not yet closed or waited for
    settled,    // closed, and on the disk where write-behind waited for it
};

// Why the report was not written whole: its first failure.
struct ReportError {
    enum class Kind : unsigned char {
        none,
        system,   // the system's errno
        in_use,   // another process holds the report's lock
        too_big,  // refused before emptying: `needed` is more than `free`
        // Its space, held once the old report was emptied, refused with
        // errno ENOSPC or EDQUOT.
        emptied_then_refused,
    };

    Kind kind = Kind::none;
    int system_error = 0;
    std::uint64_t needed = 0;
    std::uint64_t free = 0;

    explicit operator bool() const noexcept { return kind != Kind::none; }
};

inline ReportError system_failure(int error) noexcept
{
    return {ReportError::Kind::system, error};
}

// What the run says of a report not written whole, one line; "" for none.
std::string failure_line(const ReportError& error);

// The line a run cut short by a signal says: `failure_line` where a failure
// came first, else what `phase` leaves of the report. Built in `buffer`
// without allocating, so that a signal handler may call it.
inline constexpr std::size_t interruption_line_capacity = 256;
std::string_view interruption_line(Phase phase, std::string_view failure_line,
                                   std::span<char, interruption_line_capacity> buffer) noexcept;

}  // namespace trojki
