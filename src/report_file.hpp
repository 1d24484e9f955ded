#pragma once

// The report's file through its life: locked, measured against its disk,
// its space preallocated, truncated, written a block at a time, and closed;
// each phase reported to the run's interruption, and the first failure kept.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "report_lock.hpp"
#include "report_space.hpp"
#include "report_status.hpp"
#include "write_behind.hpp"

namespace trojki {

class Interruption;

// The report file, written through a stream that its caller owns. Where
// there was no report, a refused one leaves no file. A report that fails
// releases the space preallocated for it and not used.
class ReportFile {
public:
    // `interruption`, where given, is told the report's phases, its file,
    // its space and its first failure.
    explicit ReportFile(std::ofstream& stream, Interruption* interruption = nullptr);
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // `report_bytes`: the size of the report to come (report_size).
    bool open(const char* path, std::uint64_t report_bytes);
    // Hands `size` bytes to the stream in one write(2).
    bool write(const char* data, std::size_t size);
    // Once the last byte is written, or the report has failed: closes the
    // stream, and only then releases the lock. A report too big to stay in
    // memory is first waited for until it is on the disk.
    bool close();

    const ReportError& error() const noexcept { return error_; }

private:
    bool open_stream(const char* path);
    bool truncate_old_report();
    void enter(Phase phase) noexcept;
    void keep_first_failure(const ReportError& error);
    void record_stream_failure();

    std::ofstream& stream_;
    Interruption* interruption_;
    ReportLock lock_;
    ReportSpace space_;
    WriteBehind write_behind_;
    std::uint64_t report_bytes_ = 0;
    std::uint64_t written_ = 0;
    Phase phase_ = Phase::untouched;
    ReportError error_;
};

}  // namespace trojki
