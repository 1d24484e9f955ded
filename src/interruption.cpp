#include "interruption.hpp"

#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <string_view>

#include "progress_line.hpp"
#include "report_file.hpp"

namespace trojki {
namespace {

constexpr std::string_view interrupted_message = "trojki: przerwano, raport /trojki_pi.txt jest niepelny\n";

// What the handler reaches: set before it is installed, or, for the report,
// as one sig_atomic_t.
TerminalProgress* progress_line = nullptr;
volatile std::sig_atomic_t report_fd = -1;

// Ends the process by `signal`, at its default action, so that its parent
// sees the death it asked for (status 128 + `signal` in a shell).
[[noreturn]] void die_by(int signal) noexcept
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    _exit(128 + signal);  // not reached
}

// Async-signal-safe throughout: the progress line's erasure is a flag, a
// tcgetpgrp(3) and a write(2).
void end_run(int signal)
{
    if (report_fd >= 0) {
        give_back_unused(report_fd);
    }
    progress_line->erase();
    [[maybe_unused]] const ssize_t said = write(STDERR_FILENO, interrupted_message.data(), interrupted_message.size());
    die_by(signal);
}

}  // namespace

Interruption::Interruption(TerminalProgress& progress) noexcept
{
    progress_line = &progress;
    report_fd = -1;
    struct sigaction action {};
    action.sa_handler = end_run;
    // Each blocks the others while it runs: the message is said once.
    sigemptyset(&action.sa_mask);
    for (int signal : signals_) {
        sigaddset(&action.sa_mask, signal);
    }
    for (std::size_t k = 0; k < signals_.size(); ++k) {
        catching_[k] = sigaction(signals_[k], nullptr, &previous_[k]) == 0 && previous_[k].sa_handler != SIG_IGN &&
                       sigaction(signals_[k], &action, nullptr) == 0;
    }
}

void Interruption::give_back_on_signal(int fd) noexcept
{
    report_fd = fd;
}

void Interruption::release() noexcept
{
    for (std::size_t k = 0; k < signals_.size(); ++k) {
        if (catching_[k]) {
            sigaction(signals_[k], &previous_[k], nullptr);
            catching_[k] = false;
        }
    }
}

}  // namespace trojki
