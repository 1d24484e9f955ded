#include "write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace trojki {
namespace {

// A window goes to writeback once 16 MiB are written and is waited for 8
// windows later, so that the disk's queue never runs dry (each depth timed as
// bench/disk.sh 250000000 times a run; the figures in bench/README.md).
constexpr std::uint64_t window_bytes = std::uint64_t{16} << 20;
constexpr std::uint64_t in_flight_bytes = 8 * window_bytes;
// On overlayfs, where only fdatasync waits, and empties the disk's queue:
// one wait every 24 windows, so that a failing disk is heard within 512 MiB
// (the same, with PRIVATE_ROOT_OVERLAY=1; bench/README.md).
constexpr std::uint64_t overlay_sync_bytes = 24 * window_bytes;

// The number a file starts with, or 0 where it has none ("max", or no file).
std::uint64_t number_in(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::uint64_t number = 0;
    file >> number;
    return file ? number : 0;
}

// MemAvailable in /proc/meminfo, in bytes, or 0.
std::uint64_t available_memory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// The lowest memory limit set on this process's cgroup or any above it, or
// 0. /proc/self/cgroup names it as "0::/path" under cgroup v2, and as
// "N:memory:/path" (the controller maybe among others) under v1.
std::uint64_t cgroup_memory_limit()
{
    std::ifstream cgroups("/proc/self/cgroup");
    std::uint64_t lowest = 0;
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = ',' + line.substr(first + 1, second - first - 1) + ',';
        const bool v2 = controllers == ",,";
        if (!v2 && controllers.find(",memory,") == std::string::npos) {
            continue;
        }
        const std::filesystem::path base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        for (std::filesystem::path group = line.substr(second + 1);; group = group.parent_path()) {
            // v2's files, then v1's: only the hierarchy's own exist.
            for (const char* name : {"memory.max", "memory.high", "memory.limit_in_bytes"}) {
                const std::uint64_t limit = number_in(base / group.relative_path() / name);
                lowest = limit > 0 && (lowest == 0 || limit < lowest) ? limit : lowest;
            }
            if (group == group.parent_path()) {
                break;
            }
        }
    }
    return lowest;
}

}  // namespace

std::uint64_t dirty_limit()
{
    if (const std::uint64_t bytes = number_in("/proc/sys/vm/dirty_bytes"); bytes > 0) {
        return bytes;
    }
    // Where /proc cannot say (a chroot without it), the kernel's defaults:
    // 20 percent, of the machine's memory.
    const std::uint64_t ratio = number_in("/proc/sys/vm/dirty_ratio");
    std::uint64_t memory = available_memory();
    if (memory == 0) {
        memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    }
    if (const std::uint64_t limit = cgroup_memory_limit(); limit > 0) {
        memory = std::min(memory, limit);
    }
    return memory / 100 * (ratio > 0 ? ratio : 20);
}

void WriteBehind::start(int fd, std::uint64_t report_bytes, bool overlay)
{
    if (report_bytes > dirty_limit()) {
        fd_ = fd;
        page_bytes_ = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        overlay_ = overlay;
        overlay_wait_bytes_ = window_bytes;
    }
}

int WriteBehind::written(std::size_t bytes) noexcept
{
    end_ += bytes;
    if (fd_ < 0) {
        return 0;
    }
    // Windows end on a page, so that each page is dropped whole, once.
    const std::uint64_t end = end_ - end_ % page_bytes_;
    if (end - started_ < window_bytes) {
        return 0;
    }
    if (overlay_) {
        // Dirty pages are not dropped but sent to the disk.
        posix_fadvise64(fd_, static_cast<off64_t>(started_), static_cast<off64_t>(end - started_),
                        POSIX_FADV_DONTNEED);
        started_ = end;
        return started_ - settled_ >= overlay_wait_bytes_ ? settle_overlay() : 0;
    }
    if (sync_file_range(fd_, static_cast<off64_t>(started_), static_cast<off64_t>(end - started_),
                        SYNC_FILE_RANGE_WRITE) != 0) {
        return failure(errno);
    }
    started_ = end;
    return started_ > in_flight_bytes ? settle(started_ - in_flight_bytes) : 0;
}

// Waits for all the report before `end` to be written back, and drops it
// from the cache.
int WriteBehind::settle(std::uint64_t end) noexcept
{
    const auto offset = static_cast<off64_t>(settled_);
    const auto length = static_cast<off64_t>(end - settled_);
    constexpr unsigned wait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd_, offset, length, wait) != 0) {
        return failure(errno);
    }
    // Advice only: a page it leaves costs memory, not the report.
    posix_fadvise64(fd_, offset, length, POSIX_FADV_DONTNEED);
    settled_ = end;
    return 0;
}

// Waits for all the report sent so far, and drops it from the cache.
int WriteBehind::settle_overlay() noexcept
{
    if (fdatasync(fd_) != 0) {
        return failure(errno);
    }
    posix_fadvise64(fd_, static_cast<off64_t>(settled_), static_cast<off64_t>(started_ - settled_),
                    POSIX_FADV_DONTNEED);
    settled_ = started_;
    // The first waits come after one window, then two, four, ...: a disk
    // failing from the start is heard before ext4, failing to write its
    // journal there, makes every write say "Read-only file system".
    overlay_wait_bytes_ = std::min(2 * overlay_wait_bytes_, overlay_sync_bytes);
    return 0;
}

int WriteBehind::finish() noexcept
{
    if (fd_ < 0) {
        return 0;
    }
    // fdatasync, not one more wait: it also writes the size and the extents
    // without which the report cannot be read back, and has the disk empty
    // its own cache.
    if (fdatasync(fd_) != 0) {
        return failure(errno);
    }
    posix_fadvise64(fd_, static_cast<off64_t>(settled_), 0, POSIX_FADV_DONTNEED);
    return 0;
}

// What the kernel or the file system does not offer turns write-behind off;
// anything else is the report's failure.
int WriteBehind::failure(int error) noexcept
{
    if (error == ENOSYS || error == EINVAL || error == ESPIPE || error == EOPNOTSUPP) {
        fd_ = -1;
        return 0;
    }
    return error;
}

}  // namespace trojki
