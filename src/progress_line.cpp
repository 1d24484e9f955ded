#include "progress_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace trojki {
namespace {

using namespace std::chrono_literals;

constexpr auto first_shown_after = 1s;
constexpr auto shown_every = 1s;
// Back to the line's start, then erased to its end (ECMA-48 EL), so that a
// shorter line leaves nothing of a longer one.
constexpr std::string_view erase_line = "\r\x1b[K";

// In decimal units, as df -H and apt count: "512 B", "999,9 kB", "1,0 MB",
// with the Polish decimal comma. Rounded in integers: in a double, where
// 999,95 kB turns into 1,0 MB would hang on the x87's excess precision.
std::string bytes_text(std::uint64_t bytes)
{
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    std::uint64_t unit = 1;
    for (const char* name : units) {
        unit *= 1000;
        const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
        if (tenths < 10'000 || name == units[std::size(units) - 1]) {
            return std::to_string(tenths / 10) + ',' + std::to_string(tenths % 10) + ' ' + name;
        }
    }
    return {};  // not reached: the last unit takes any size
}

// Rounded up, so that a run still going never says 0 s.
std::string duration_text(double seconds)
{
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    if (whole < 60) {
        return std::to_string(whole) + " s";
    }
    if (whole < 3600) {
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    }
    return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

bool in_foreground() noexcept
{
    return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

}  // namespace

std::string progress_text(std::uint64_t written, std::uint64_t total, std::chrono::duration<double> elapsed)
{
    written = std::min(written, total);
    const double rate = elapsed.count() > 0 ? static_cast<double>(written) / elapsed.count() : 0;
    std::string text = "zapisano " + bytes_text(written) + " z " + bytes_text(total) + " (" +
                       std::to_string(total == 0 ? 100 : written * 100 / total) + "%), " +
                       bytes_text(static_cast<std::uint64_t>(std::llround(rate))) + "/s";
    if (rate > 0) {
        text += ", zostalo " + duration_text(static_cast<double>(total - written) / rate);
    }
    return text;
}

ProgressLine::ProgressLine(std::uint64_t total_bytes)
    : total_(total_bytes),
      start_(Clock::now()),
      next_(start_ + first_shown_after),
      terminal_(isatty(STDERR_FILENO) == 1)
{
}

void ProgressLine::update(std::uint64_t written)
{
    if (!terminal_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_) {
        return;
    }
    next_ = now + shown_every;
    // Checked each time, as git does: a run sent to the background (^Z, bg)
    // goes quiet rather than draw over the shell's line.
    if (!in_foreground()) {
        return;
    }
    const std::string line = std::string(erase_line) + progress_text(written, total_, now - start_);
    shown_ = write(STDERR_FILENO, line.data(), line.size()) > 0 || shown_;
}

void ProgressLine::erase() noexcept
{
    if (shown_ && in_foreground()) {
        shown_ = write(STDERR_FILENO, erase_line.data(), erase_line.size()) <= 0;
    }
}

}  // namespace trojki
