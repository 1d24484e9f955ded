#pragma once

// The report's file: opened without emptying, locked, measured against its
// disk, then emptied and written a block at a time, and closed; the first
// failure is kept with its errno.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "write_behind.hpp"

namespace trojki {

inline constexpr const char* report_path = "/trojki_pi.txt";

// ReportFile::error() when another process holds the report's lock: no
// errno, since the system's EWOULDBLOCK says nothing of why.
inline constexpr int report_in_use = -1;
// ReportFile::error() when the report is bigger than its file system's free
// space: found before it is emptied, where ENOSPC would come too late.
inline constexpr int report_too_big = -2;

// The report that cannot fit its file system: error() is report_too_big,
// and this says by how much.
struct SpaceShortage {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
};

// The report file, written through a stream that its caller owns.
//
// It is locked with flock(2) from before it is emptied until it is closed.
// Emptied under another run, that run would go on writing at its own offset,
// leaving NUL bytes and its tail after this report; flock(2) is the lock
// flock(1) takes, so a reader can also wait for a whole report.
//
// A report that certainly cannot fit its file system is refused once locked,
// before it is emptied: written until the disk filled, it would cost the old
// report and leave every other process without space. Where there was no
// old report, the refused one leaves no file.
class ReportFile {
public:
    explicit ReportFile(std::ofstream& stream) noexcept : stream_(stream) {}
    ~ReportFile() { unlock(); }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // `report_bytes`: the size of the report to come (report_size).
    bool open(const char* path, std::uint64_t report_bytes);
    // Hands `size` bytes to the stream in one write(2).
    bool write(const char* data, std::size_t size);
    // Closes the stream, and only then lets the lock go. A report too big to
    // stay in memory is first waited for until it is on the disk.
    bool close();

    // Keeps `error` unless a failure came first; returns false.
    bool fail(int error);
    // errno of the first failure, report_in_use, report_too_big, or 0.
    int error() const noexcept { return error_; }
    // Set where the error is report_too_big.
    SpaceShortage shortage() const noexcept { return shortage_; }

private:
    bool has_room_for(std::uint64_t report_bytes);
    bool open_stream_on_lock(const char* path);
    void remove_if_created(const char* path) noexcept;
    bool succeeded(bool condition);
    void unlock() noexcept;

    std::ofstream& stream_;
    int lock_fd_ = -1;  // the report, open only to hold its lock
    bool created_ = false;  // by this run, where there was no report
    WriteBehind write_behind_;
    int error_ = 0;
    SpaceShortage shortage_;
};

}  // namespace trojki
