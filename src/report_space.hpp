#pragma once

// The report's room on its disk: what kind of file system holds it, read
// once; whether the report fits before the old one is emptied; its whole
// size held once it is; and what a report cut short did not use, given back.

#include <cstdint>

#include "report_status.hpp"

namespace trojki {

// A report that certainly cannot fit is refused before the old one is
// emptied: written until the disk filled, it would cost the old report and
// leave every other process without space. Once emptied, the report's whole
// size is held (fallocate(2), the size the file shows kept), so that another
// program filling the disk meanwhile cannot cut it short.
class ReportSpace {
public:
    ReportSpace() = default;
    // Reads what holds the file open at `fd`, which stays its owner's.
    explicit ReportSpace(int fd) noexcept;

    // Before the old report is emptied: whether `report_bytes` fit the
    // process's file-size limit and the free space.
    ReportError check(std::uint64_t report_bytes) const noexcept;
    // Once it is emptied: holds `report_bytes` for the report.
    ReportError hold(std::uint64_t report_bytes) const noexcept;

    // A regular file, which emptying cuts to nothing.
    bool regular() const noexcept { return regular_; }
    // On overlayfs, which passes only some calls to the file beneath.
    bool overlay() const noexcept;

private:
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
