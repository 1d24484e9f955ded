#include "report_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <ios>
#include <string>

#include "interruption.hpp"
#include "signals_deferred.hpp"

namespace trojki {

ReportFile::ReportFile(std::ofstream& stream, Interruption* interruption)
    : stream_(stream),
      interruption_(interruption),
      lock_(interruption == nullptr ? ReportLock::Watcher()
                                    : [interruption](int fd, bool created, const char* path) {
                                          interruption->watch(fd, created, path);
                                      })
{
}

// The failure is recorded before a file this run created is removed, so
// that a signal in between reports the failure rather than a file left as
// it was.
bool ReportFile::open(const char* path, std::uint64_t report_bytes)
{
    keep_first_failure(lock_.acquire(path));
    if (error_) {
        return false;
    }
    space_ = ReportSpace(lock_.fd());
    if (interruption_ != nullptr) {
        interruption_->watch_space(&space_);
    }
    keep_first_failure(space_.check(report_bytes));
    if (!error_ && open_stream(path)) {
        keep_first_failure(space_.preallocate_beyond_old_report(report_bytes));
    }
    if (error_) {
        lock_.remove_if_created();
        return false;
    }
    // A file this run created is empty, and its whole size is preallocated.
    if (!truncate_old_report()) {
        return false;
    }
    if (!lock_.created()) {
        keep_first_failure(space_.preallocate_report(report_bytes));
        if (error_) {
            return false;
        }
    }
    report_bytes_ = report_bytes;
    write_behind_.start(lock_.fd(), report_bytes, space_.overlay());
    return true;
}

// The stream opens the locked file itself, through the lock's descriptor:
// opened by its path again, it could meet another file put there meanwhile.
// Where /proc is not mounted it takes the path, and refuses a file that is
// not the locked one. It appends, which truncates nothing: truncating is a
// step of its own.
bool ReportFile::open_stream(const char* path)
{
    // Its caller hands it whole blocks: unbuffered, the stream hands each
    // straight to one write(2) instead of copying it first.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    constexpr auto mode = std::ios::out | std::ios::app;
    errno = 0;
    stream_.open("/proc/self/fd/" + std::to_string(lock_.fd()), mode);
    if (!stream_.is_open() && errno == ENOENT) {
        errno = 0;
        stream_.open(path, mode);
        if (stream_.is_open() && !lock_.still_named()) {
            keep_first_failure({ReportError::Kind::in_use});
            return false;
        }
    }
    if (!stream_.is_open()) {
        record_stream_failure();
    }
    return !error_;
}

// With signals deferred, so that none finds the report truncated while its
// phase says untouched, or the other way round. A FIFO or a device holds
// nothing to truncate.
bool ReportFile::truncate_old_report()
{
    const SignalsDeferred deferred;
    if (space_.regular() && !lock_.created() && ftruncate(lock_.fd(), 0) != 0) {
        keep_first_failure(system_failure(errno));
        return false;
    }
    enter(Phase::emptied);
    return true;
}

bool ReportFile::write(const char* data, std::size_t size)
{
    if (error_) {
        return false;
    }
    errno = 0;
    if (!stream_.write(data, static_cast<std::streamsize>(size))) {
        record_stream_failure();
        return false;
    }
    // Whole once the last byte is handed over, before write-behind waits.
    if ((written_ += size) == report_bytes_) {
        enter(Phase::whole);
    }
    if (const int error = write_behind_.written(size); error != 0) {
        keep_first_failure(system_failure(error));
    }
    return !error_;
}

// Every way a report ends comes here, so this is where the space that a
// failed report preallocated and did not use is released.
bool ReportFile::close()
{
    // A report that failed or was cut short is not waited for.
    if (!error_) {
        if (const int error = write_behind_.finish(); error != 0) {
            keep_first_failure(system_failure(error));
        }
    }
    errno = 0;
    stream_.close();
    if (stream_.fail()) {
        record_stream_failure();
    }
    if (!error_) {
        enter(Phase::settled);
    } else {
        space_.release_unused(phase_);
    }
    lock_.release();  // only now: until the stream is closed the report is not whole
    return !error_;
}

void ReportFile::enter(Phase phase) noexcept
{
    phase_ = phase;
    if (interruption_ != nullptr) {
        interruption_->enter(phase);
    }
}

// Keeps `error` as the report's failure, unless it is none or a failure
// came first.
void ReportFile::keep_first_failure(const ReportError& error)
{
    if (error && !error_) {
        error_ = error;
        if (interruption_ != nullptr) {
            interruption_->failed(failure_line(error));
        }
    }
}

// A stream that fails without a system error (none is known to) still must
// not pass for a written report.
void ReportFile::record_stream_failure()
{
    keep_first_failure(system_failure(errno != 0 ? errno : EIO));
}

}  // namespace trojki
