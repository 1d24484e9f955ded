#include "report_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "signals_deferred.hpp"

namespace trojki {
namespace {

// Opened as the stream would open it, but never truncated here: a report in
// use is left whole.
constexpr int open_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;

bool same_file(const struct stat& one, const struct stat& other) noexcept
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

// The file locked must be the one the path names: between the open and the
// lock, another run refused for lack of space may have removed the file it
// created, and a report written into a file that no path names is lost.
// Each try is lost only to such a removal, so a few are enough.
ReportError ReportLock::acquire(const char* path)
{
    path_ = path;
    constexpr int tries = 3;
    for (int attempt = 0; attempt < tries; ++attempt) {
        release();
        int error = 0;
        switch (try_lock(error)) {
        case Attempt::locked:
            return {};
        case Attempt::in_use:
            return {ReportError::Kind::in_use};
        case Attempt::failed:
            return system_failure(error);
        case Attempt::replaced:
            break;
        }
    }
    return {ReportError::Kind::in_use};
}

// O_EXCL never follows a symlink, so a file is created here only where the
// path names nothing at all; it is created and locked with signals
// deferred, so that a run cut short meanwhile leaves no empty file behind.
// A symlink is opened as the shell's `>` opens it, with O_CREAT, outside
// that, since a FIFO's open waits for a reader: the kernel follows the
// links, creates the file a dangling one points to, and applies
// fs.protected_symlinks, fs.protected_regular and fs.protected_fifos. A
// file is opened without O_CREAT, so that one that another run has just
// removed is not created again unknowingly, but retried with O_EXCL.
ReportLock::Attempt ReportLock::try_lock(int& error)
{
    {
        const SignalsDeferred deferred;
        fd_ = ::open(path_, open_flags | O_CREAT | O_EXCL, 0666);
        created_ = fd_ >= 0;
        if (created_) {
            return lock_if_still_named(error);
        }
        error = errno;
    }
    if (error != EEXIST) {
        return Attempt::failed;
    }
    struct stat named {};
    const bool link = lstat(path_, &named) == 0 && S_ISLNK(named.st_mode);
    fd_ = ::open(path_, open_flags | (link ? O_CREAT : 0), 0666);
    if (fd_ < 0) {
        error = errno;
        return !link && error == ENOENT ? Attempt::replaced : Attempt::failed;
    }
    return lock_if_still_named(error);
}

ReportLock::Attempt ReportLock::lock_if_still_named(int& error)
{
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return error == EWOULDBLOCK ? Attempt::in_use : Attempt::failed;
    }
    if (!still_named()) {
        return Attempt::replaced;
    }
    if (watcher_) {
        watcher_(fd_, created_, path_);
    }
    return Attempt::locked;
}

bool ReportLock::still_named() const noexcept
{
    struct stat locked {}, named {};
    return fstat(fd_, &locked) == 0 && locked.st_nlink > 0 && stat(path_, &named) == 0 &&
           same_file(locked, named);
}

void ReportLock::remove_if_created() noexcept
{
    if (created_ && fd_ >= 0) {
        remove_if_named(fd_, path_);
    }
}

void ReportLock::release() noexcept
{
    if (fd_ >= 0) {
        if (watcher_) {
            watcher_(-1, false, path_);
        }
        ::close(fd_);
        fd_ = -1;
    }
}

// Only while the path still names it: another run may have put its own file
// there since.
void remove_if_named(int fd, const char* path) noexcept
{
    struct stat open_file {}, named {};
    if (fstat(fd, &open_file) == 0 && lstat(path, &named) == 0 && same_file(open_file, named)) {
        unlink(path);
    }
}

}  // namespace trojki
