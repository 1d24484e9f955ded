#include "report_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ios>
#include <iterator>
#include <string>

#include "interruption.hpp"

namespace trojki {
namespace {

// File systems that may compress what they store (statfs(2) f_type): btrfs,
// ZFS, bcachefs. This text shrinks several times over, so a report that
// looks too big for their free space may still fit.
constexpr std::uint32_t compressing_file_systems[] = {0x9123'683e, 0x2fc1'2fc1, 0xca45'1a4e};
constexpr std::uint32_t tmpfs_magic = 0x0102'1994;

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

// The space a report may take on the disk of the file open at `fd`: what an
// ordinary user may take, and the file's own blocks; or the most there is
// where the disk cannot say.
std::uint64_t free_space(int fd) noexcept
{
    struct stat file {};
    struct statvfs space {};
    if (fstat(fd, &file) != 0 || fstatvfs(fd, &space) != 0) {
        return UINT64_MAX;
    }
    return std::uint64_t{space.f_bavail} * space.f_frsize + static_cast<std::uint64_t>(file.st_blocks) * 512;
}

}  // namespace

bool ReportFile::open(const char* path, std::uint64_t report_bytes)
{
    if (!open_locked(path)) {
        return false;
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
    if (!hold_space(report_bytes)) {
        remove_if_created(path);
        return false;
    }
    write_behind_.start(lock_fd_, report_bytes);
    return true;
}

// Opened as the stream would create it, but not emptied before the lock is
// ours: a report in use is left whole. Made here, it is known to be this
// run's own. The file locked must be the one the path names: between the
// open and the lock, another run refused for lack of space may have removed
// the file it made, and a report written into a file no path names is lost.
// Each try is lost only to such a removal, so a few are enough.
bool ReportFile::open_locked(const char* path)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    constexpr int tries = 3;
    for (int attempt = 0; attempt < tries; ++attempt) {
        unlock();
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
        struct stat locked {}, named {};
        if (fstat(lock_fd_, &locked) == 0 && locked.st_nlink > 0 && stat(path, &named) == 0 &&
            same_file(locked, named)) {
            return true;
        }
    }
    return fail(report_in_use);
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
    if (fstat(lock_fd_, &file) != 0 || !S_ISREG(file.st_mode) || fstatfs(lock_fd_, &file_system) != 0 ||
        may_compress(file_system) || file_system.f_blocks == 0) {
        return true;
    }
    may_hold_ = static_cast<std::uint32_t>(file_system.f_type) != tmpfs_magic;
    const std::uint64_t free = free_space(lock_fd_);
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

// Held once the report is emptied, so that its old blocks count. Held where
// its free space was measured, and only there: a file system that may
// compress would hold the text's whole size, which it need not take. Not on
// tmpfs, where holding the space zeroes every page before it is written:
// holding it there, the whole run for N = 10^7 took 1.05 and 1.12 times as
// long as without, in the same user time (bench/compare.sh 10000000 11
// PROGRAM, twice, PROGRAM this tree holding nothing on tmpfs); and what it
// holds there is memory, taken at once.
// Where the call is not offered, the report is written as ever.
bool ReportFile::hold_space(std::uint64_t report_bytes)
{
    if (!may_hold_) {
        return true;
    }
    holding_ = true;
    if (interruption_ != nullptr) {
        interruption_->give_back_on_signal(lock_fd_);
    }
    if (fallocate(lock_fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(report_bytes)) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) {
        give_back_unused(lock_fd_);  // what it held before it gave up
        shortage_ = {report_bytes, free_space(lock_fd_)};
        return fail(report_too_big);
    }
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || fail(error);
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
    if (error_ != 0 && holding_) {
        give_back_unused(lock_fd_);
    }
    unlock();  // only now: until the stream is closed the report is not whole
    return closed;
}

void ReportFile::unlock() noexcept
{
    if (lock_fd_ >= 0) {
        if (interruption_ != nullptr) {
            interruption_->give_back_on_signal(-1);
        }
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

void give_back_unused(int fd) noexcept
{
    struct stat file {};
    if (fstat(fd, &file) == 0) {
        // Unchecked: where it fails, only the space stays held.
        [[maybe_unused]] const int given_back = ftruncate(fd, file.st_size);
    }
}

}  // namespace trojki
