#pragma once

// The report's lock: the file its path names, opened without being truncated
// and locked with flock(2); and, where this run created it, removed again.

#include <functional>

#include "report_status.hpp"

namespace trojki {

// The report is locked from before it is truncated until it is closed.
// Truncated under another run, that run would go on writing at its own
// offset, leaving NUL bytes and its tail after this report; flock(2) is the
// lock flock(1) takes, so a reader can also wait for a whole report.
class ReportLock {
public:
    // Called with the locked file's descriptor, whether this run created it,
    // and its path once it is locked, and with a descriptor of -1 just
    // before it is closed, so that a signal handler never uses a closed one.
    using Watcher = std::function<void(int fd, bool created, const char* path)>;

    explicit ReportLock(Watcher watcher = {}) : watcher_(std::move(watcher)) {}
    ~ReportLock() { release(); }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

    // Opens and locks the file that `path` names, creating it where there is
    // none. open(2) follows the symlinks, so the kernel's protections apply.
    // `path` must outlive the lock.
    ReportError acquire(const char* path);
    // Whether the locked file is still the one its path names.
    bool still_named() const noexcept;
    // Removes the file where this run created it, so that a refused report
    // leaves no empty file where there was none.
    void remove_if_created() noexcept;
    // Closes the file, which releases the lock.
    void release() noexcept;

    int fd() const noexcept { return fd_; }
    bool created() const noexcept { return created_; }

private:
    enum class Attempt { locked, in_use, replaced, failed };
    Attempt try_lock(int& error);
    Attempt lock_if_still_named(int& error);

    Watcher watcher_;
    const char* path_ = nullptr;
    int fd_ = -1;
    // Only where open(2) with O_EXCL created the file at the path itself: a
    // file created through a dangling symlink cannot be told from one that
    // was there.
    bool created_ = false;
};

// Removes `path` where it still names the file open at `fd`. Async-signal-safe.
void remove_if_named(int fd, const char* path) noexcept;

}  // namespace trojki
