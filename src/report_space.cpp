#include "report_space.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace trojki {
namespace {

// File systems that may compress what they store (statfs(2) f_type): btrfs,
// ZFS, bcachefs. This text shrinks several times over, so a report that
// looks too big for their free space may still fit.
constexpr std::uint32_t compressing_file_systems[] = {0x9123'683e, 0x2fc1'2fc1, 0xca45'1a4e};
constexpr std::uint32_t tmpfs_magic = 0x0102'1994;
constexpr std::uint32_t overlay_magic = 0x794c'7630;

// The bytes of the file's blocks that it shares with another file (a
// reflinked copy, a snapshot), which emptying it does not free; 0 where
// the file system cannot say.
std::uint64_t shared_bytes(int fd) noexcept
{
    constexpr std::uint32_t extents_per_call = 32;
    alignas(struct fiemap) std::array<unsigned char, sizeof(struct fiemap) +
                                                         extents_per_call * sizeof(struct fiemap_extent)> storage{};
    std::uint64_t shared = 0;
    // A byte array gives a fiemap and its extents life implicitly.
    auto* const map = reinterpret_cast<struct fiemap*>(storage.data());
    for (std::uint64_t start = 0;;) {
        std::memset(map, 0, sizeof *map);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = extents_per_call;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
            return shared;
        }
        for (std::uint32_t k = 0; k < map->fm_mapped_extents; ++k) {
            const struct fiemap_extent& extent = map->fm_extents[k];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                shared += extent.fe_length;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return shared;
            }
            start = extent.fe_logical + extent.fe_length;
        }
    }
}

}  // namespace

ReportSpace::ReportSpace(int fd) noexcept : fd_(fd)
{
    struct stat file {};
    struct statfs file_system {};
    regular_ = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    if (fstatfs(fd, &file_system) != 0) {
        return;
    }
    // f_type's width and sign differ between targets; the magic is 32 bits.
    type_ = static_cast<std::uint32_t>(file_system.f_type);
    measured_ = regular_ && file_system.f_blocks != 0 &&
                std::find(std::begin(compressing_file_systems), std::end(compressing_file_systems), type_) ==
                    std::end(compressing_file_systems);
}

bool ReportSpace::overlay() const noexcept
{
    return type_ == overlay_magic;
}

// The limit is met only by regular files. Where the file system cannot say
// its size, may compress, or the report is no regular file (a FIFO, a
// device), it is written as ever, and a full disk is met where it comes.
ReportError ReportSpace::check(std::uint64_t report_bytes) const noexcept
{
    struct rlimit limit {};
    if (regular_ && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        report_bytes > limit.rlim_cur) {
        return system_failure(EFBIG);
    }
    if (const std::uint64_t free = measured_ ? free_space() : UINT64_MAX; report_bytes > free) {
        return {ReportError::Kind::too_big, 0, report_bytes, free};
    }
    return {};
}

// Free space is what an ordinary user may take (f_bavail, df's "Avail"):
// the blocks ext4 keeps for root are there so that the system still works
// when a disk fills, not for a report. The old report's blocks count too,
// but for those it shares, since emptying it gives back only its own.
std::uint64_t ReportSpace::free_space() const noexcept
{
    struct stat file {};
    struct statvfs space {};
    if (fstat(fd_, &file) != 0 || fstatvfs(fd_, &space) != 0) {
        return UINT64_MAX;
    }
    const std::uint64_t blocks = static_cast<std::uint64_t>(file.st_blocks) * 512;
    return std::uint64_t{space.f_bavail} * space.f_frsize + blocks - std::min(blocks, shared_bytes(fd_));
}

// Held where the free space was measured, and only there: a file system that
// may compress would hold the text's whole size, which it need not take. Not
// on tmpfs, where holding zeroes every page before it is written, and takes
// the memory at once (bench/compare.sh 10000000 11 PROGRAM; bench/README.md).
bool ReportSpace::holds() const noexcept
{
    return measured_ && type_ != tmpfs_magic;
}

// 0 once the file holds `length` bytes from its start, or where holding is
// not offered: a sandbox's seccomp filter refuses the call with EPERM (a file
// that forbids writing fails at open(2) instead). Else errno, with what the
// call held before it gave up given back.
int ReportSpace::allocate(std::uint64_t length) const noexcept
{
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
        return 0;
    }
    const int error = errno;
    give_back_unused(fd_);
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EPERM ? 0 : error;
}

// The old report's own blocks already cover the start of the range, and are
// what emptying it frees; those it shares with another file are not, so the
// hold reaches as much further.
ReportError ReportSpace::hold(std::uint64_t report_bytes) const noexcept
{
    if (!holds()) {
        return {};
    }
    const int error = allocate(report_bytes + shared_bytes(fd_));
    if (error == ENOSPC) {
        return {ReportError::Kind::too_big, 0, report_bytes, free_space()};
    }
    return error == 0 ? ReportError{} : system_failure(error);
}

ReportError ReportSpace::hold_again(std::uint64_t report_bytes) const noexcept
{
    const int error = holds() ? allocate(report_bytes) : 0;
    if (error == ENOSPC || error == EDQUOT) {
        return {ReportError::Kind::emptied_then_refused, error, report_bytes, free_space()};
    }
    return error == 0 ? ReportError{} : system_failure(error);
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
