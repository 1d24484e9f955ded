#pragma once

// A step that a signal must see done or not begun: signals wait until it is
// over.

#include <csignal>

namespace trojki {

// Blocks every signal that can be blocked from its making until its end, then
// restores the mask, and a signal that came meanwhile is handled then. Only
// around calls that do not wait: a run waiting here could not be stopped.
class SignalsDeferred {
public:
    SignalsDeferred() noexcept
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsDeferred() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsDeferred(const SignalsDeferred&) = delete;
    SignalsDeferred& operator=(const SignalsDeferred&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace trojki
