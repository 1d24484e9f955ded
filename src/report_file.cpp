#include "report_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <iterator>
#include <string>

namespace trojki {
namespace {

// File systems that may compress what they store (statfs(2) f_type): btrfs,
// ZFS, bcachefs. This text shrinks several times over, so a report that
// looks too big for their free space may still fit.
constexpr std::uint32_t compressing_file_systems[] = {0x9123'683e, 0x2fc1'2fc1, 0xca45'1a4e};

bool may_compress(const struct statfs& file_system) noexcept
{
    // f_type's width and sign differ between targets; the magic is 32 bits.
    const auto type = static_cast<std::uint32_t>(file_system.f_type);
    return std::find(std::begin(compressing_file_systems), std::end(compressing_file_systems), type) !=
           std::end(compressing_file_systems);
}

bool same_file(const struct stat& one, const struct stat& other) noexcept
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

bool ReportFile::open(const char* path, std::uint64_t report_bytes)
{
    // Opened as the stream would create it, but not emptied before the lock
    // is ours: a report in use is left whole. Made here, it is known to be
    // this run's own.
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    errno = 0;
    lock_fd_ = ::open(path, flags | O_EXCL, 0666);
    created_ = lock_fd_ >= 0;
    if (!created_ && errno == EEXIST) {
        errno = 0;
        lock_fd_ = ::open(path, flags, 0666);
    }
    if (!succeeded(lock_fd_ >= 0)) {
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? report_in_use : errno);
    }
    if (!has_room_for(report_bytes)) {
        remove_if_created(path);
        return false;
    }
    // Its caller hands it whole blocks: unbuffered, the stream hands each
    // straight to one write(2) instead of copying it first.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    if (!open_stream_on_lock(path)) {
        return false;
    }
    write_behind_.start(lock_fd_, report_bytes);
    return true;
}

// Free space is what an ordinary user may take (f_bavail, df's "Avail"):
// the blocks ext4 keeps for root are there so that the system still works
// when a disk fills, not for a report. The old report's blocks count as
// free, since emptying it gives them back. Where the file system cannot say,
// may compress, or the report is no regular file (a FIFO, a device), the
// report is written as ever, and a full disk is met where it comes.
bool ReportFile::has_room_for(std::uint64_t report_bytes)
{
    struct stat file {};
    struct statfs file_system {};
    struct statvfs space {};
    if (fstat(lock_fd_, &file) != 0 || !S_ISREG(file.st_mode) || fstatfs(lock_fd_, &file_system) != 0 ||
        may_compress(file_system) || fstatvfs(lock_fd_, &space) != 0 || space.f_blocks == 0) {
        return true;
    }
    const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize +
                               static_cast<std::uint64_t>(file.st_blocks) * 512;
    if (report_bytes <= free) {
        return true;
    }
    shortage_ = {report_bytes, free};
    return fail(report_too_big);
}

// The stream opens the locked file itself, through the lock's descriptor:
// opened by its path again, it could meet another file put there meanwhile.
// Where /proc is not mounted it takes the path, and refuses a file that is
// not the locked one.
bool ReportFile::open_stream_on_lock(const char* path)
{
    constexpr auto mode = std::ios::out | std::ios::trunc;
    errno = 0;
    stream_.open("/proc/self/fd/" + std::to_string(lock_fd_), mode);
    if (stream_.is_open() || errno != ENOENT) {
        return succeeded(stream_.is_open());
    }
    errno = 0;
    stream_.open(path, mode);
    struct stat locked {}, opened {};
    if (!succeeded(stream_.is_open() && fstat(lock_fd_, &locked) == 0 && stat(path, &opened) == 0)) {
        return false;
    }
    return same_file(locked, opened) ? true : fail(report_in_use);
}

// A refused report leaves no empty file where there was none. Removed while
// still locked, and only while the path still names it.
void ReportFile::remove_if_created(const char* path) noexcept
{
    struct stat locked {}, named {};
    if (created_ && fstat(lock_fd_, &locked) == 0 && lstat(path, &named) == 0 && same_file(locked, named)) {
        unlink(path);
    }
}

bool ReportFile::write(const char* data, std::size_t size)
{
    if (error_ != 0) {
        return false;
    }
    errno = 0;
    if (!succeeded(static_cast<bool>(stream_.write(data, static_cast<std::streamsize>(size))))) {
        return false;
    }
    const int error = write_behind_.written(size);
    return error == 0 || fail(error);
}

bool ReportFile::close()
{
    // A report that failed or was cut short is not waited for.
    if (const int error = error_ == 0 ? write_behind_.finish() : 0; error != 0) {
        fail(error);
    }
    errno = 0;
    stream_.close();
    const bool closed = succeeded(!stream_.fail());
    unlock();  // only now: until the stream is closed the report is not whole
    return closed;
}

void ReportFile::unlock() noexcept
{
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

bool ReportFile::succeeded(bool condition)
{
    // A stream that fails without a system error (none is known to) still
    // must not pass for a written report.
    return condition ? error_ == 0 : fail(errno != 0 ? errno : EIO);
}

bool ReportFile::fail(int error)
{
    if (error_ == 0) {
        error_ = error;
    }
    return false;
}

}  // namespace trojki
