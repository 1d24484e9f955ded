/*
 * Builds the lines the run prints about its report. failure_line turns a kept ReportError into one
 * line naming report_path and a reason in Polish, and reason picks that text by the error's kind.
 * interruption_line is for a signal handler: it returns a failure line already built where there
 * is one, and otherwise describes what the current phase leaves behind, assembled in a caller's
 * fixed buffer without allocating.
 */
#include "report_status.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trojki {
namespace {

constexpr std::string_view failure_prefix = "trojki: nie mozna zapisac pliku ";
constexpr std::string_view interrupted = "trojki: przerwano, ";

// The free space is an estimate, which the file system's own blocks outgrow:
// where it refuses a report that the estimate seems to fit, the estimate is
// not said.
std::string shortage(std::uint64_t needed, std::uint64_t free)
{
    const std::string text = "za malo miejsca: potrzeba " + std::to_string(needed) + " B";
    // Free space is shown only when it is below the need: needed 5000 and free 8000 gives just
    // "potrzeba 5000 B", because the file system refused what the estimate said would fit.
    return free < needed ? text + ", wolne " + std::to_string(free) + " B" : text;
}

std::string reason(const ReportError& error)
{
    using Kind = ReportError::Kind;
    switch (error.kind) {
    case Kind::none:
        return {};
    case Kind::system:
        return std::strerror(error.system_error);
    case Kind::in_use:
        return "plik jest uzywany przez inny proces";
    case Kind::too_big:
        return shortage(error.needed, error.free);
    case Kind::emptied_then_refused:
        // ENOSPC is told as a shortage, while EDQUOT gets its strerror text; either way, the note
        // that the old report was already emptied is appended.
        return (error.system_error == ENOSPC ? shortage(error.needed, error.free)
                                             : std::string(std::strerror(error.system_error))) +
               "; stary raport zostal juz oprozniony";
    }
    return {};  // not reached: every kind is named above
}

}  // namespace

std::string failure_line(const ReportError& error)
{
    // No failure gives an empty line, which interruption_line reads as "no failure came first".
    if (!error) {
        return {};
    }
    return std::string(failure_prefix) + report_path + ": " + reason(error) + '\n';
}

std::string_view interruption_line(Phase phase, std::string_view failure_line,
                                   std::span<char, interruption_line_capacity> buffer) noexcept
{
    if (!failure_line.empty()) {
        return failure_line;
    }
    std::string_view noun = "raport ";
    std::string_view state;
    switch (phase) {
    case Phase::untouched:
        noun = "plik ";
        state = " pozostal bez zmian\n";
        break;
    case Phase::emptied:
        state = " jest niepelny\n";
        break;
    case Phase::whole:
        state = " jest kompletny, ale jeszcze niepotwierdzony na dysku\n";
        break;
    case Phase::settled:
        state = " jest kompletny\n";
        break;
    }
    std::size_t size = 0;
    for (std::string_view part : {interrupted, noun, std::string_view(report_path), state}) {
        // Each part is clipped to the room left, so a long path is cut short at 256 bytes instead
        // of overrunning; once the buffer is full, later parts copy nothing.
        const std::size_t taken = std::min(part.size(), buffer.size() - size);
        std::memcpy(buffer.data() + size, part.data(), taken);
        size += taken;
    }
    return {buffer.data(), size};
}

}  // namespace trojki
