#pragma once

// The report's lock: the file its path names, opened without being emptied
// and locked with flock(2); and, where this run made it, removed again.

#include <functional>
#include <string>

#include "report_status.hpp"

namespace trojki {

// The report is locked from before it is emptied until it is closed. Emptied
// under another run, that run would go on writing at its own offset, leaving
// NUL bytes and its tail after this report; flock(2) is the lock flock(1)
// takes, so a reader can also wait for a whole report.
class ReportLock {
public:
    // Told the locked file's descriptor, whether this run made it, and its
    // path, once it is locked; and -1 before it is closed.
    using Watcher = std::function<void(int fd, bool made, const char* path)>;

    explicit ReportLock(Watcher watcher = {}) : watcher_(std::move(watcher)) {}
    ~ReportLock() { release(); }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

    // Opens and locks the file that `path` names, through its symlinks,
    // making it where there is none: no error, or why not.
    ReportError acquire(const char* path);
    // Whether the locked file is still the one its path names.
    bool still_named() const noexcept;
    // A refused report leaves no empty file where there was none.
    void remove_if_made() noexcept;
    // Closes the file, which lets the lock go.
    void release() noexcept;

    int fd() const noexcept { return fd_; }
    bool made() const noexcept { return made_; }

private:
    int try_lock();
    int lock_named();

    Watcher watcher_;
    std::string file_;  // the path, its symlinks followed
    int fd_ = -1;
    bool made_ = false;  // by this run, where there was no file
};

// Removes `path` where it still names the file open at `fd`. Async-signal-safe.
void remove_if_named(int fd, const char* path) noexcept;

}  // namespace trojki
