#pragma once

// The progress line: what a terminal shows of a long report being written.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trojki {

// The status of a report being written, in words a person reads, e.g.
// "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s, zostalo 4 min 38 s". Kept
// shorter than `columns` (0: no limit) by leaving out, in turn, the time
// left, the rate, the total and the amount; "" where not even the share fits.
std::string progress_text(std::uint64_t written, std::uint64_t total, std::chrono::duration<double> elapsed,
                          std::size_t columns);

// What a terminal is sent to show a long run's progress, worked out from the
// figures it is given: nothing until the run has taken a second, then a line
// about once a second, each over the one before, and at the end what takes
// the line away. It reads no clock and writes nothing itself.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    ProgressLine(std::uint64_t total_bytes, Clock::time_point start) noexcept;

    bool due(Clock::time_point now) const noexcept { return now >= next_; }
    // The line for `written` bytes at `now`, fitted to a terminal `columns`
    // wide (0: unknown), or "" where none is due.
    std::string update(std::uint64_t written, Clock::time_point now, std::size_t columns);
    // What erases the line last given, or "" where none was.
    std::string_view erase() noexcept;

private:
    std::uint64_t total_;
    Clock::time_point start_;
    Clock::time_point next_;
    // Read and cleared by a signal handler too: lock-free, so async-signal-safe.
    std::atomic<bool> shown_ = false;
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// Shows a ProgressLine on standard error, as dd status=progress and git do:
// a run of many minutes must not look hung. Only where standard error is a
// terminal and the run is in that terminal's foreground; elsewhere it writes
// nothing at all.
class TerminalProgress {
public:
    explicit TerminalProgress(std::uint64_t total_bytes);
    ~TerminalProgress() { erase(); }
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // Told after every block written: a clock read until a line is due.
    void update(std::uint64_t written);
    // Takes the line away, so that the terminal is left as the run found it.
    void erase() noexcept;

private:
    bool terminal_;
    ProgressLine line_;
};

}  // namespace trojki
