#include "progress_line.hpp"

#include <sys/ioctl.h>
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

// The terminal's width, or 0 where it cannot say.
std::size_t terminal_columns() noexcept
{
    struct winsize size {};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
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

std::string progress_text(std::uint64_t written, std::uint64_t total, std::chrono::duration<double> elapsed,
                          std::size_t columns)
{
    written = std::min(written, total);
    const double rate = elapsed.count() > 0 ? static_cast<double>(written) / elapsed.count() : 0;
    const std::string share = std::to_string(total == 0 ? 100 : written * 100 / total) + '%';
    const std::string amount = "zapisano " + bytes_text(written);
    const std::string with_total = amount + " z " + bytes_text(total) + " (" + share + ')';
    const std::string with_rate = with_total + ", " + bytes_text(static_cast<std::uint64_t>(std::llround(rate))) + "/s";
    const std::string whole =
        rate > 0 ? with_rate + ", zostalo " + duration_text(static_cast<double>(total - written) / rate) : with_rate;
    // Longest first, each without the part least needed. A line as wide as the
    // terminal would put the cursor past its edge, and the next redraw would
    // then erase only the wrapped tail.
    const std::string forms[] = {whole, with_rate, with_total, amount + " (" + share + ')', share};
    for (const std::string& form : forms) {
        if (columns == 0 || form.size() < columns) {
            return form;
        }
    }
    return {};
}

ProgressLine::ProgressLine(std::uint64_t total_bytes, Clock::time_point start) noexcept
    : total_(total_bytes), start_(start), next_(start + first_shown_after)
{
}

std::string ProgressLine::update(std::uint64_t written, Clock::time_point now, std::size_t columns)
{
    if (now < next_) {
        return {};
    }
    next_ = now + shown_every;
    shown_ = true;
    return std::string(erase_line) + progress_text(written, total_, now - start_, columns);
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
    const auto now = ProgressLine::Clock::now();
    if (!line_.due(now)) {
        return;
    }
    // The width is asked only once a line is due, so that a pane resized
    // mid-run is fitted at the next redraw, at no cost per block.
    const std::string text = line_.update(written, now, terminal_columns());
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
