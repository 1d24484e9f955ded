#pragma once

// The report's file: opened without emptying, locked, measured against its
// disk, then emptied, its space held, written a block at a time, and closed;
// the first failure is kept with its errno.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "write_behind.hpp"

namespace trojki {

class Interruption;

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
//
// Once emptied, the report's whole size is held on its disk (fallocate(2),
// the size the file shows kept), so that another program filling the disk
// meanwhile cannot cut it short. A report that fails or is cut short gives
// back what it did not use.
class ReportFile {
public:
    // `interruption`, where given, is told which file to give back space of.
    explicit ReportFile(std::ofstream& stream, Interruption* interruption = nullptr) noexcept
        : stream_(stream), interruption_(interruption)
    {
    }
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
    bool open_locked(const char* path);
    bool has_room_for(std::uint64_t report_bytes);
    bool open_stream_on_lock(const char* path);
    bool hold_space(std::uint64_t report_bytes);
    void remove_if_created(const char* path) noexcept;
    bool succeeded(bool condition);
    void unlock() noexcept;

    std::ofstream& stream_;
    int lock_fd_ = -1;  // the report, open only to hold its lock
    bool created_ = false;  // by this run, where there was no report
    bool may_hold_ = false;  // its space: on a disk measured, and not tmpfs
    bool holding_ = false;   // its space held, perhaps in part
    Interruption* interruption_;
    WriteBehind write_behind_;
    int error_ = 0;
    SpaceShortage shortage_;
};

// Gives back the blocks held past the end of the file open at `fd`: what a
// report cut short did not use. Async-signal-safe.
void give_back_unused(int fd) noexcept;

}  // namespace trojki
