#pragma once

// The signals that cut a run short, caught while the report is written, so
// that the run ends at once, wherever it waits, and says truly where the
// report stands.

#include <array>
#include <csignal>
#include <cstdint>
#include <string_view>

#include "report_status.hpp"

namespace trojki {

class ReportSpace;
class TerminalProgress;

// From its construction until release(), every signal that would end the
// process (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, ...; not the program's
// own faults) ends the run from the handler itself: a run waiting in open(2)
// for a FIFO's reader, or in write(2) for a pipe or a device that does not
// drain, never returns to check a flag, since the stream retries an
// interrupted write. The handler erases the progress line; before the old
// report is truncated, it leaves that report as it was, or removes a file
// this run created; it releases the unused preallocated space; it reports
// the first failure, or else what the report's phase leaves of it; and it
// dies by the signal. The kernel then closes the report and releases its
// lock. A signal inherited as ignored (nohup, a shell's background job)
// stays ignored. Only one instance at a time. The handler reads only static
// data and the report's space; the report file owns that space, and it
// releases its lock, which ends the watch, before the space is destroyed.
class Interruption {
public:
    // `progress`: the line to erase before the message; `report_bytes`: the
    // size of the whole report.
    Interruption(TerminalProgress& progress, std::uint64_t report_bytes) noexcept;
    ~Interruption() { release(); }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // The report, locked and open at `fd` at `path` (-1: none now), and
    // whether this run created it.
    void watch(int fd, bool created, const char* path) noexcept;
    // The report's space, whose unused preallocation the handler releases.
    void watch_space(const ReportSpace* space) noexcept;
    void enter(Phase phase) noexcept;
    // The report's first failure, as the run says it (failure_line).
    void failed(std::string_view line) noexcept;
    // Gives each signal back the action it had before, so that from here on
    // it acts as it would have without this.
    void release() noexcept;

private:
    std::array<struct sigaction, NSIG> previous_{};  // by signal number
    std::array<bool, NSIG> catching_{};
};

}  // namespace trojki
