#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace trojki {

// The status of a report being written, in words a person reads, e.g.
// "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s, zostalo 4 min 38 s".
std::string progress_text(std::uint64_t written, std::uint64_t total, std::chrono::duration<double> elapsed);

// Shows a long run's progress on standard error, as dd status=progress and
// git do: a run of many minutes must not look hung. Only where standard
// error is a terminal and the run is in that terminal's foreground, and only
// once the run has taken a second; then about once a second, over the line
// before. Elsewhere it writes nothing at all.
class ProgressLine {
public:
    explicit ProgressLine(std::uint64_t total_bytes);
    ~ProgressLine() { erase(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Cheap enough for every block written: a clock read until it is time.
    void update(std::uint64_t written);
    // Takes the line away, so that the terminal is left as the run found it.
    void erase() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    std::uint64_t total_;
    Clock::time_point start_;
    Clock::time_point next_;
    bool terminal_;
    bool shown_ = false;
};

}  // namespace trojki
