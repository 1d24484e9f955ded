#include "report_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

#include "signals_deferred.hpp"

namespace trojki {
namespace {

// Opened as the stream would open it, but never emptied here: a report in
// use is left whole.
constexpr int open_flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
// try_lock()'s word for a file that the path no longer names.
constexpr int moved = -1;

bool same_file(const struct stat& one, const struct stat& other) noexcept
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file `path` names through its symlinks, the last of which may point
// where there is no file yet: the report is made there, as the shell's `>`
// makes it. Past the kernel's 40 links, open(2) says ELOOP.
std::string followed(const char* path)
{
    std::string file = path;
    for (int links = 0; links < 40; ++links) {
        std::array<char, PATH_MAX> target{};
        const ssize_t size = readlink(file.c_str(), target.data(), target.size());
        if (size < 0 || static_cast<std::size_t>(size) == target.size()) {
            break;  // no link (EINVAL), no file (ENOENT), or too long to follow
        }
        const std::string_view next(target.data(), static_cast<std::size_t>(size));
        file = next.starts_with('/') ? std::string(next) : file.substr(0, file.rfind('/') + 1) + std::string(next);
    }
    return file;
}

}  // namespace

// The file locked must be the one the path names: between the open and the
// lock, another run refused for lack of space may have removed the file it
// made, and a report written into a file no path names is lost. Each try is
// lost only to such a removal, so a few are enough.
ReportError ReportLock::acquire(const char* path)
{
    file_ = followed(path);
    constexpr int tries = 3;
    for (int attempt = 0; attempt < tries; ++attempt) {
        release();
        const int result = try_lock();
        if (result == 0) {
            return {};
        }
        if (result == EWOULDBLOCK) {
            break;
        }
        if (result != moved) {
            return system_failure(result);
        }
    }
    return {ReportError::Kind::in_use};
}

// 0 once locked, EWOULDBLOCK where another process holds the lock, `moved`,
// or errno. A file made here is made and locked with signals deferred, so
// that a run cut short meanwhile leaves no empty file behind; one that is
// there is opened outside that, since a FIFO's open waits for a reader.
int ReportLock::try_lock()
{
    int error = 0;
    {
        const SignalsDeferred deferred;
        fd_ = ::open(file_.c_str(), open_flags | O_CREAT | O_EXCL, 0666);
        made_ = fd_ >= 0;
        if (made_) {
            return lock_named();
        }
        error = errno;
    }
    if (error != EEXIST) {
        return error;
    }
    fd_ = ::open(file_.c_str(), open_flags);
    if (fd_ < 0) {
        return errno == ENOENT ? moved : errno;  // removed since
    }
    return lock_named();
}

int ReportLock::lock_named()
{
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        return errno;
    }
    if (!still_named()) {
        return moved;
    }
    if (watcher_) {
        watcher_(fd_, made_, file_.c_str());
    }
    return 0;
}

bool ReportLock::still_named() const noexcept
{
    struct stat locked {}, named {};
    return fstat(fd_, &locked) == 0 && locked.st_nlink > 0 && stat(file_.c_str(), &named) == 0 &&
           same_file(locked, named);
}

void ReportLock::remove_if_made() noexcept
{
    if (made_ && fd_ >= 0) {
        remove_if_named(fd_, file_.c_str());
    }
}

void ReportLock::release() noexcept
{
    if (fd_ >= 0) {
        if (watcher_) {
            watcher_(-1, false, file_.c_str());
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
