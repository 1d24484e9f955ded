#include "report_space.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// What the extent map (FS_IOC_FIEMAP) says of a file's blocks.
struct Extents {
    bool mapped = false;  // the file system has an extent map
    // The bytes of the file's own blocks, which truncating it frees, and of
    // those it shares with another file (a reflinked copy, a snapshot),
    // which truncating it does not.
    std::uint64_t own = 0;
    std::uint64_t shared = 0;
    // The end of the last extent, past the file's size where blocks are
    // preallocated there.
    std::uint64_t end = 0;
};

Extents extents_of(int fd) noexcept
{
    constexpr std::uint32_t extents_per_call = 32;
    alignas(struct fiemap) std::array<unsigned char, sizeof(struct fiemap) +
                                                         extents_per_call * sizeof(struct fiemap_extent)> storage{};
    Extents extents;
    // An array of unsigned char provides storage in which the fiemap and
    // its trailing extents begin their lifetime implicitly (C++20).
    auto* const map = reinterpret_cast<struct fiemap*>(storage.data());
    for (std::uint64_t start = 0;;) {
        std::memset(map, 0, sizeof *map);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = extents_per_call;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return extents;
        }
        extents.mapped = true;
        for (std::uint32_t k = 0; k < map->fm_mapped_extents; ++k) {
            const struct fiemap_extent& extent = map->fm_extents[k];
            // Data kept inline in the inode takes no block of its own.
            if ((extent.fe_flags & FIEMAP_EXTENT_DATA_INLINE) == 0) {
                ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0 ? extents.shared : extents.own) += extent.fe_length;
            }
            start = extents.end = extent.fe_logical + extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return extents;
            }
        }
        if (map->fm_mapped_extents == 0) {
            return extents;
        }
    }
}

}  // namespace

ReportSpace::ReportSpace(int fd) noexcept : fd_(fd)
{
    struct statfs file_system {};
    if (fstat(fd, &old_report_) != 0 || fstatfs(fd, &file_system) != 0) {
        return;
    }
    // f_type's width and sign differ between targets; the magic is 32 bits.
    type_ = static_cast<std::uint32_t>(file_system.f_type);
    measured_ = regular() && file_system.f_blocks != 0 &&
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
    if (regular() && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        report_bytes > limit.rlim_cur) {
        return system_failure(EFBIG);
    }
    if (const std::uint64_t free = measured_ ? free_space() : UINT64_MAX; report_bytes > free) {
        return {ReportError::Kind::too_big, 0, report_bytes, free};
    }
    return {};
}

// Free space is what an ordinary user may take (f_bavail, df's "Avail"):
// the blocks ext4 reserves for root are there so that the system still
// works when a disk fills, not for a report. The old report's blocks count
// too, but for those it shares, since truncating it frees only its own.
std::uint64_t ReportSpace::free_space() const noexcept
{
    struct stat file {};
    struct statvfs space {};
    if (fstat(fd_, &file) != 0 || fstatvfs(fd_, &space) != 0) {
        return UINT64_MAX;
    }
    const std::uint64_t blocks = static_cast<std::uint64_t>(file.st_blocks) * 512;
    return std::uint64_t{space.f_bavail} * space.f_frsize + blocks - std::min(blocks, extents_of(fd_).shared);
}

// Only where the free space was measured: a file system that may compress
// would reserve the text's whole size, which it need not take. Not on
// tmpfs, where preallocating zeroes every page before it is written, and
// takes the memory at once (bench/compare.sh 10000000 11 PROGRAM;
// bench/README.md).
bool ReportSpace::preallocates() const noexcept
{
    return measured_ && type_ != tmpfs_magic;
}

// 0 once the file holds `length` bytes from `offset`, or where the call is
// not offered: a sandbox's seccomp filter refuses it with EPERM (a file that
// forbids writing fails at open(2) instead). Else errno; its caller
// releases what the call took before it failed.
int ReportSpace::allocate(std::uint64_t offset, std::uint64_t length) noexcept
{
    std::atomic_signal_fence(std::memory_order_seq_cst);  // old_report_ before the flag
    preallocated_ = 1;
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
        return 0;
    }
    const int error = errno;
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EPERM ? 0 : error;
}

// XFS reserves space for the whole range of a fallocate(2) before it looks
// at which blocks the file already has, so the range starts past the old
// report's last extent: preallocated from the file's start, the same report
// again would need a second copy's worth of free space. What truncating the
// old report frees is read from its extent map, since st_blocks also counts
// blocks that truncating keeps, such as an external extended-attribute
// block; blocks the old report shares with another file are not freed
// either. A file system without an extent map is taken at st_blocks.
ReportError ReportSpace::preallocate_beyond_old_report(std::uint64_t report_bytes) noexcept
{
    if (!preallocates()) {
        return {};
    }
    const Extents extents = extents_of(fd_);
    const std::uint64_t freed =
        extents.mapped ? extents.own : static_cast<std::uint64_t>(old_report_.st_blocks) * 512;
    if (report_bytes <= freed) {
        return {};
    }
    const std::uint64_t start = extents.mapped ? extents.end : static_cast<std::uint64_t>(old_report_.st_size);
    if (const int error = allocate(start, report_bytes - freed); error != 0) {
        release_unused(Phase::untouched);
        return error == ENOSPC ? ReportError{ReportError::Kind::too_big, 0, report_bytes, free_space()}
                               : system_failure(error);
    }
    return {};
}

ReportError ReportSpace::preallocate_report(std::uint64_t report_bytes) noexcept
{
    const int error = preallocates() ? allocate(0, report_bytes) : 0;
    if (error != 0) {
        release_unused(Phase::emptied);
    }
    if (error == ENOSPC || error == EDQUOT) {
        return {ReportError::Kind::emptied_then_refused, error, report_bytes, free_space()};
    }
    return error == 0 ? ReportError{} : system_failure(error);
}

// Before truncation, the times are restored wherever anything was
// preallocated, since XFS sets them even for a fallocate(2) that it
// refuses; and always after the ftruncate(2), so that a signal handler
// that interrupts this call between the two and finds nothing left to
// release still restores them.
void ReportSpace::release_unused(Phase phase) const noexcept
{
    struct stat file {};
    if (preallocated_ == 0 || fstat(fd_, &file) != 0) {
        return;
    }
    const bool old_report_kept = phase == Phase::untouched;
    if (!old_report_kept || file.st_blocks > old_report_.st_blocks) {
        // Unchecked: where it fails, only the space stays allocated.
        [[maybe_unused]] const int released = ftruncate(fd_, file.st_size);
    }
    if (old_report_kept) {
        const struct timespec times[] = {old_report_.st_atim, old_report_.st_mtim};
        [[maybe_unused]] const int restored = futimens(fd_, times);
    }
}

}  // namespace trojki
