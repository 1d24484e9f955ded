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

// Unchecked: a terminal that cannot show the line changes nothing else.
void send(std::string_view text) noexcept
{
    [[maybe_unused]] const ssize_t sent = write(STDERR_FILENO, text.data(), text.size());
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

ProgressLine::ProgressLine(std::uint64_t total_bytes, Clock::time_point start) noexcept
    : total_(total_bytes), start_(start), next_(start + first_shown_after)
{
}

std::string ProgressLine::update(std::uint64_t written, Clock::time_point now)
{
    if (now < next_) {
        return {};
    }
    next_ = now + shown_every;
    shown_ = true;
    return std::string(erase_line) + progress_text(written, total_, now - start_);
}

std::string_view ProgressLine::erase() noexcept
{
    return shown_.exchange(false) ? erase_line : std::string_view();
}

TerminalProgress::TerminalProgress(std::uint64_t total_bytes)
    : terminal_(isatty(STDERR_FILENO) == 1), line_(total_bytes, ProgressLine::Clock::now())
{
}

void TerminalProgress::update(std::uint64_t written)
{
    if (!terminal_) {
        return;
    }
    const std::string text = line_.update(written, ProgressLine::Clock::now());
    if (text.empty()) {
        return;
    }
    // Asked each time, as git does: a run sent to the background (^Z, bg)
    // goes quiet rather than draw over the shell's line.
    if (in_foreground()) {
        send(text);
    } else {
        line_.erase();  // nothing of ours is on the line to take away
    }
}

void TerminalProgress::erase() noexcept
{
    if (const std::string_view text = line_.erase(); !text.empty() && in_foreground()) {
        send(text);
    }
}

}  // namespace trojki
