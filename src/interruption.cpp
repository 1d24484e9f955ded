#include "interruption.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "progress_line.hpp"
#include "report_lock.hpp"
#include "report_space.hpp"

#ifdef TROJKI_COVERAGE
// gcov writes its counts at exit, which a death by a signal skips. Only the
// coverage build calls it from the handler, though it is not
// async-signal-safe: the counts are worth that build's small risk of a hang.
extern "C" void __gcov_dump();
#endif

namespace trojki {
namespace {

// What the handler reads. Each field is written whole before the handler
// may read it: the fd, the phase and the failure's size as one sig_atomic_t
// each, the space as a lock-free atomic, the failure's text before its size.
struct Watched {
    TerminalProgress* progress = nullptr;
    std::uint64_t report_bytes = 0;  // set before any signal is caught
    const char* path = nullptr;
    std::atomic<const ReportSpace*> space = nullptr;
    volatile std::sig_atomic_t fd = -1;
    volatile std::sig_atomic_t created = 0;
    volatile std::sig_atomic_t phase = static_cast<int>(Phase::untouched);
    std::array<char, interruption_line_capacity> failure{};
    volatile std::sig_atomic_t failure_size = 0;
};
Watched watched;
static_assert(std::atomic<const ReportSpace*>::is_always_lock_free);

// Ends the process by `signal`, at its default action, so that its parent
// sees the death it asked for (status 128 + `signal` in a shell).
[[noreturn]] void die_by(int signal) noexcept
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
#ifdef TROJKI_COVERAGE
    __gcov_dump();
#endif
    std::raise(signal);
    _exit(128 + signal);  // not reached
}

// Async-signal-safe throughout: the progress line's erasure is an atomic
// flag, a tcgetpgrp(3) and a write(2).
void report_and_die(int signal)
{
    auto phase = static_cast<Phase>(watched.phase);
    const int fd = watched.fd;
    // The signal may arrive as the last write returns, before the phase is
    // updated: the file's size then shows that the report is whole.
    if (struct stat file {}; phase == Phase::emptied && fd >= 0 && fstat(fd, &file) == 0 &&
                             static_cast<std::uint64_t>(file.st_size) == watched.report_bytes) {
        phase = Phase::whole;
    }
    if (phase == Phase::untouched && fd >= 0 && watched.created != 0) {
        remove_if_named(fd, watched.path);
    } else if (const ReportSpace* space = watched.space.load(); fd >= 0 && space != nullptr) {
        space->release_unused(phase);
    }
    watched.progress->erase();
    std::array<char, interruption_line_capacity> buffer;
    const std::string_view failure(watched.failure.data(), static_cast<std::size_t>(watched.failure_size));
    const std::string_view line = interruption_line(phase, failure, buffer);
    [[maybe_unused]] const ssize_t said = write(STDERR_FILENO, line.data(), line.size());
    die_by(signal);
}

// Every signal whose default action ends the process, real-time ones
// included, but those that only the program's own faults raise, which are
// left to kill it with a core dump where they came from.
bool is_ending_signal(int signal) noexcept
{
    constexpr std::array not_ending{SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
    constexpr std::array faults{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    const auto among = [signal](const auto& list) {
        return std::find(list.begin(), list.end(), signal) != list.end();
    };
    return !among(not_ending) && !among(faults);
}

}  // namespace

Interruption::Interruption(TerminalProgress& progress, std::uint64_t report_bytes) noexcept
{
    watched.progress = &progress;
    watched.report_bytes = report_bytes;
    watched.fd = -1;
    watched.phase = static_cast<int>(Phase::untouched);
    watched.failure_size = 0;
    struct sigaction action {};
    action.sa_handler = report_and_die;
    // Each blocks the others while it runs: the message is said once.
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (is_ending_signal(signal)) {
            sigaddset(&action.sa_mask, signal);
        }
    }
    for (std::size_t k = 1; k < catching_.size(); ++k) {
        const int signal = static_cast<int>(k);
        catching_[k] = is_ending_signal(signal) && sigaction(signal, nullptr, &previous_[k]) == 0 &&
                       previous_[k].sa_handler != SIG_IGN && sigaction(signal, &action, nullptr) == 0;
    }
}

void Interruption::watch(int fd, bool created, const char* path) noexcept
{
    watched.fd = -1;  // never a new fd with the old file's path or space
    watched.path = path;
    watched.space.store(nullptr);
    watched.created = created ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    watched.fd = fd;
}

void Interruption::watch_space(const ReportSpace* space) noexcept
{
    watched.space.store(space);
}

void Interruption::enter(Phase phase) noexcept
{
    watched.phase = static_cast<int>(phase);
}

void Interruption::failed(std::string_view line) noexcept
{
    watched.failure_size = 0;
    const std::size_t size = std::min(line.size(), watched.failure.size());
    std::memcpy(watched.failure.data(), line.data(), size);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the text before its size
    watched.failure_size = static_cast<std::sig_atomic_t>(size);
}

void Interruption::release() noexcept
{
    for (std::size_t k = 1; k < catching_.size(); ++k) {
        if (catching_[k]) {
            sigaction(static_cast<int>(k), &previous_[k], nullptr);
            catching_[k] = false;
        }
    }
}

}  // namespace trojki
