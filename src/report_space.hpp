#pragma once

// The report's space on its disk: what kind of file system holds it, read
// once; whether the report fits before the old one is truncated; its space
// preallocated; and what a report cut short did not use, released.

#include <sys/stat.h>

#include <csignal>
#include <cstdint>

#include "report_status.hpp"

namespace trojki {

// A report that cannot fit is refused before the old one is truncated:
// written until the disk filled, it would cost the old report and leave
// every other process without space. The free space is only an estimate,
// which the file system's own metadata (its extent tree) outgrows, so the
// space that the report needs beyond the old report's own blocks is
// preallocated first (fallocate(2), the file's size kept): the file system
// itself says whether it fits. Once the old report is truncated, the whole
// size is preallocated, so that another program filling the disk meanwhile
// cannot cut the report short. This object owns every preallocation: it
// releases what the report did not use.
class ReportSpace {
public:
    ReportSpace() = default;
    // Reads the file system that holds the file open at `fd` (which it does
    // not take ownership of), and the file's blocks and times as they are
    // before anything changes them.
    explicit ReportSpace(int fd) noexcept;

    // Before the old report is truncated: whether `report_bytes` fit the
    // process's file-size limit and the free space.
    ReportError check(std::uint64_t report_bytes) const noexcept;
    // Before the old report is truncated: preallocates, past the end of its
    // blocks, the space that `report_bytes` need beyond the blocks that
    // truncating it frees (all of it for a file this run created). Where the
    // file system refuses, it releases what it took and reports the report
    // as too big.
    ReportError preallocate_beyond_old_report(std::uint64_t report_bytes) noexcept;
    // Once the old report is truncated: preallocates `report_bytes`.
    ReportError preallocate_report(std::uint64_t report_bytes) noexcept;
    // Releases the preallocated blocks that lie past the end of the file, in
    // the report's `phase`. While the old report is untouched, it does so
    // only where the preallocation added blocks, and it restores the old
    // report's access and modification times, so that a report left as it
    // was also looks unchanged to backups, make(1) and rsync(1); its change
    // time cannot be restored. Async-signal-safe.
    void release_unused(Phase phase) const noexcept;

    // A regular file, which truncating cuts to nothing.
    bool regular() const noexcept { return S_ISREG(old_report_.st_mode); }
    // On overlayfs, which passes only some calls to the file beneath.
    bool overlay() const noexcept;

private:
    bool preallocates() const noexcept;
    int allocate(std::uint64_t offset, std::uint64_t length) noexcept;
    std::uint64_t free_space() const noexcept;

    int fd_ = -1;
    bool measured_ = false;  // its file system says its size and does not compress
    std::uint32_t type_ = 0;  // statfs(2) f_type
    struct stat old_report_ {};
    // Set before the first fallocate(2), after old_report_, which a signal
    // handler then reads.
    volatile std::sig_atomic_t preallocated_ = 0;
};

}  // namespace trojki
