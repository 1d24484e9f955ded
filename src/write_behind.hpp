#pragma once

// Write-behind for a report too big to stay in memory: each window of it is
// handed to writeback as soon as it is written, and a window a few behind it
// is waited for and dropped from the cache. Such a report then goes at the
// disk's pace, holds a few windows of memory, and hears of a failed
// writeback while it is still being written.
//
// On overlayfs (every Docker or Podman container's "/"), sync_file_range(2)
// reaches only the overlay's own, empty, cache; posix_fadvise(2) and
// fdatasync(2) reach the file beneath. There each window is sent to the disk
// by the advice that drops it, and every few windows fdatasync is the wait.

#include <cstddef>
#include <cstdint>

namespace trojki {

// How much of a file the kernel lets stay dirty before it makes the writer
// wait for the disk: vm.dirty_bytes, or else vm.dirty_ratio percent of the
// memory available, which in a memory cgroup with a lower limit is that
// limit, since the page cache is charged to it.
std::uint64_t dirty_limit();

// Off until start(), and for good where the file cannot use it (tmpfs, a
// FIFO, a device, a kernel or file system without the calls): the report is
// then written as ever.
class WriteBehind {
public:
    // Takes `fd` (which stays its owner's) for a report of `report_bytes`
    // that outgrows dirty_limit(): a smaller one may stay in the cache,
    // written at memory speed, as any file is. `overlay`: the file is on
    // overlayfs.
    void start(int fd, std::uint64_t report_bytes, bool overlay);
    // After `bytes` more have been written at the file's end: 0, or the errno
    // of a failed writeback.
    int written(std::size_t bytes) noexcept;
    // Once the report is whole: waits until it is on the disk; 0 or errno.
    int finish() noexcept;

private:
    int settle(std::uint64_t end) noexcept;
    int settle_overlay() noexcept;
    int failure(int error) noexcept;

    int fd_ = -1;  // -1: off
    bool overlay_ = false;
    std::uint64_t overlay_wait_bytes_ = 0;  // sent before the next wait
    std::uint64_t page_bytes_ = 0;
    std::uint64_t end_ = 0;      // written
    std::uint64_t started_ = 0;  // handed to writeback
    std::uint64_t settled_ = 0;  // waited for and dropped from the cache
};

}  // namespace trojki
