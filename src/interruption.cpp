#include "interruption.hpp"

#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace trojki {
namespace {

// The only state a signal handler may touch is static, of this type.
volatile std::sig_atomic_t caught_signal = 0;

void record(int signal)
{
    caught_signal = signal;
}

}  // namespace

Interruption::Interruption() noexcept
{
    caught_signal = 0;
    struct sigaction action {};
    action.sa_handler = record;
    sigemptyset(&action.sa_mask);
    // Restarted after the handler, none of the writer's system calls fails
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t k = 0; k < signals_.size(); ++k) {
        catching_[k] = sigaction(signals_[k], nullptr, &previous_[k]) == 0 && previous_[k].sa_handler != SIG_IGN &&
                     sigaction(signals_[k], &action, nullptr) == 0;
    }
}

int Interruption::signal() const noexcept
{
    return caught_signal;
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

void die_by(int signal) noexcept
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    _exit(128 + signal);  // not reached
}

}  // namespace trojki
