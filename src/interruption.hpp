#pragma once

// The signals that cut a run short, caught while the report is written, so
// that the run can close its report and say so before it dies by them.

#include <array>
#include <csignal>

namespace trojki {

// Catches SIGINT, SIGTERM and SIGHUP from its making until release(): each
// is only recorded, and the writer, which looks once a block, stops. A
// signal inherited as ignored (nohup, a shell's background job) stays
// ignored. One at a time: a handler reaches nothing but one static record.
class Interruption {
public:
    Interruption() noexcept;
    ~Interruption() { release(); }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // The signal caught so far, or 0.
    int signal() const noexcept;
    // Gives each signal back the action it had before, so that from here on
    // it acts as it would have without this.
    void release() noexcept;

private:
    static constexpr std::array<int, 3> signals_{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, signals_.size()> previous_{};
    std::array<bool, signals_.size()> catching_{};
};

// Ends the process by `signal`, at its default action, so that its parent
// sees the death it asked for (status 128 + `signal` in a shell).
[[noreturn]] void die_by(int signal) noexcept;

}  // namespace trojki
