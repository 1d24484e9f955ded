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
                                    : [interruption](int fd, bool made, const char* path) {
                                          interruption->watch(fd, made, path);
                                      })
{
}

// The failure is recorded before a file this run made is removed, so that
// a signal in between says the failure rather than a file left as it was.
bool ReportFile::open(const char* path, std::uint64_t report_bytes)
{
    if (!passes(lock_.acquire(path))) {
        return false;
    }
    space_ = ReportSpace(lock_.fd());
    if (!passes(space_.check(report_bytes)) || !open_stream(path) || !passes(space_.hold(report_bytes))) {
        lock_.remove_if_made();
        return false;
    }
    // A file this run made is empty, and already holds the report's size.
    if (!empty() || (!lock_.made() && !passes(space_.hold_again(report_bytes)))) {
        return false;
    }
    report_bytes_ = report_bytes;
    write_behind_.start(lock_.fd(), report_bytes, space_.overlay());
    return true;
}

// The stream opens the locked file itself, through the lock's descriptor:
// opened by its path again, it could meet another file put there meanwhile.
// Where /proc is not mounted it takes the path, and refuses a file that is
// not the locked one. It appends, which empties nothing: emptying is a step
// of its own.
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
            return fail({ReportError::Kind::in_use});
        }
    }
    return succeeded(stream_.is_open());
}

// With signals deferred, so that none finds the report emptied while its
// phase says untouched, or the other way round. A FIFO or a device holds
// nothing to empty.
bool ReportFile::empty()
{
    const SignalsDeferred deferred;
    if (space_.regular() && !lock_.made() && ftruncate(lock_.fd(), 0) != 0) {
        return fail(system_failure(errno));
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
    if (!succeeded(static_cast<bool>(stream_.write(data, static_cast<std::streamsize>(size))))) {
        return false;
    }
    // Whole once the last byte is handed over, before write-behind waits.
    if ((written_ += size) == report_bytes_) {
        enter(Phase::whole);
    }
    const int error = write_behind_.written(size);
    return error == 0 || fail(system_failure(error));
}

bool ReportFile::close()
{
    // A report that failed or was cut short is not waited for.
    if (!error_) {
        if (const int error = write_behind_.finish(); error != 0) {
            fail(system_failure(error));
        }
    }
    errno = 0;
    stream_.close();
    const bool closed = succeeded(!stream_.fail());
    if (closed) {
        enter(Phase::settled);
    } else if (phase_ != Phase::untouched) {
        give_back_unused(lock_.fd());
    }
    lock_.release();  // only now: until the stream is closed the report is not whole
    return closed;
}

void ReportFile::enter(Phase phase) noexcept
{
    phase_ = phase;
    if (interruption_ != nullptr) {
        interruption_->enter(phase);
    }
}

bool ReportFile::succeeded(bool condition)
{
    // A stream that fails without a system error (none is known to) still
    // must not pass for a written report.
    return condition ? !error_ : fail(system_failure(errno != 0 ? errno : EIO));
}

bool ReportFile::passes(const ReportError& error)
{
    return !error || fail(error);
}

// Keeps `error` unless a failure came first; returns false.
bool ReportFile::fail(const ReportError& error)
{
    if (!error_) {
        error_ = error;
        if (interruption_ != nullptr) {
            interruption_->failed(failure_line(error));
        }
    }
    return false;
}

}  // namespace trojki
