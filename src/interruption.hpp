#pragma once

// The signals that cut a run short, caught while the report is written, so
// that the run ends at once, wherever it waits, and says so.

#include <array>
#include <csignal>

namespace trojki {

class TerminalProgress;

// From its making until release(), SIGINT, SIGTERM and SIGHUP end the run
// from the handler itself: a run waiting in open(2) for a FIFO's reader, or
// in write(2) for a pipe or a device that does not drain, never comes back
// to look at a flag, since the stream retries an interrupted write. The
// handler erases the progress line, gives back the report's unused space,
// says that the report is incomplete, and dies by the signal; the kernel
// then closes the report and lets its lock go. A signal inherited as ignored
// (nohup, a shell's background job) stays ignored. Only one at a time: a
// handler reaches nothing but static records.
class Interruption {
public:
    // `progress`: the line to erase before the message.
    explicit Interruption(TerminalProgress& progress) noexcept;
    ~Interruption() { release(); }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // From here on, a signal also gives back the unused space of the report
    // open at `fd` (give_back_unused).
    void give_back_on_signal(int fd) noexcept;
    // Gives each signal back the action it had before, so that from here on
    // it acts as it would have without this.
    void release() noexcept;

private:
    static constexpr std::array<int, 3> signals_{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, signals_.size()> previous_{};
    std::array<bool, signals_.size()> catching_{};
};

}  // namespace trojki
