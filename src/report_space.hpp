#pragma once

// The report's room on its disk: what kind of file system holds it, read
// once; whether the report fits before the old one is emptied; its whole
// size held once it is; and what a report cut short did not use, given back.

#include <cstdint>

#include "report_status.hpp"

namespace trojki {

// A report that cannot fit is refused before the old one is emptied: written
// until the disk filled, it would cost the old report and leave every other
// process without space. The free space is only an estimate, which the file
// system's own blocks (its extent tree) outgrow, so the report's whole size is
// held on the old file first (fallocate(2), the size the file shows kept):
// the file system itself says whether it fits. Once emptied, the size is held
// again, so that another program filling the disk meanwhile cannot cut the
// report short.
class ReportSpace {
public:
    ReportSpace() = default;
    // Reads what holds the file open at `fd`, which stays its owner's.
    explicit ReportSpace(int fd) noexcept;

    // Before the old report is emptied: whether `report_bytes` fit the
    // process's file-size limit and the free space.
    ReportError check(std::uint64_t report_bytes) const noexcept;
    // Before it is emptied: holds room for `report_bytes`, or says it is too
    // big, with what it held given back and the old report as it was.
    ReportError hold(std::uint64_t report_bytes) const noexcept;
    // Once it is emptied: holds `report_bytes` for the report.
    ReportError hold_again(std::uint64_t report_bytes) const noexcept;

    // A regular file, which emptying cuts to nothing.
    bool regular() const noexcept { return regular_; }
    // On overlayfs, which passes only some calls to the file beneath.
    bool overlay() const noexcept;

private:
    bool holds() const noexcept;
    int allocate(std::uint64_t length) const noexcept;
    std::uint64_t free_space() const noexcept;

    int fd_ = -1;
    bool regular_ = false;
    bool measured_ = false;  // its file system says its size and does not compress
    std::uint32_t type_ = 0;  // statfs(2) f_type
};

// Gives back the blocks held past the end of the file open at `fd`: what a
// report cut short did not use. Async-signal-safe.
void give_back_unused(int fd) noexcept;

}  // namespace trojki
