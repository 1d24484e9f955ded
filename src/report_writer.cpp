#include "report_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <string_view>
#include <utility>

#include "decimal.hpp"

namespace trojki {
namespace {

using namespace report_text;

constexpr std::size_t max_header_bytes = header.size() + decimal::max_chars + separator.size();

// 1 MiB, as dd's bs=1M. Neither 128 KiB nor 4 MiB did better: the whole
// program for N = 10^7 on tmpfs took 1.14, 0.99 and 1.02 times as long with
// 1 MiB as with 128 KiB, and 1.02 times as long as with 4 MiB, in the same
// user time (bench/compare.sh 10000000 11 COMMIT, COMMIT the other size).
constexpr std::size_t block_bytes = std::size_t{1} << 20;
static_assert(block_bytes >= max_header_bytes && block_bytes >= max_triple_bytes &&
              block_bytes >= trailer.size());

}  // namespace

ReportWriter::ReportWriter(std::ofstream& stream)
    : stream_(stream),
      // Zeroed, so that every page of it is resident from the start: the
      // memory a run takes does not grow with N.
      block_(std::make_unique<char[]>(block_bytes + decimal::overrun)),
      position_(block_.get()),
      limit_(block_.get() + block_bytes)
{
}

ReportWriter::~ReportWriter()
{
    unlock();
}

bool ReportWriter::open(const char* path)
{
    // Opened as the stream would create it, but not emptied before the lock
    // is ours: a report in use is left whole.
    errno = 0;
    lock_fd_ = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (!succeeded(lock_fd_ >= 0)) {
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? report_in_use : errno);
    }
    // The block is the only buffer: unbuffered, the stream hands each block
    // straight to one write(2) instead of copying it first.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    stream_.open(path, std::ios::out | std::ios::trunc);
    return succeeded(stream_.is_open());
}

bool ReportWriter::write_header(std::int32_t range_value)
{
    if (!make_room(max_header_bytes)) {
        return false;
    }
    char* out = put(position_, header);
    out = decimal::write_decimal(out, range_value);
    position_ = put(out, separator);
    return true;
}

// Any triple, each value with its own digits. The legs' counts are taken
// afresh, so that the triples after this one take the inline way again.
char* ReportWriter::format_any_triple(char* out, const Triple& triple) noexcept
{
    for (auto [value, count] : {std::pair{triple.first_leg, &first_leg_digits_},
                                std::pair{triple.second_leg, &second_leg_digits_}}) {
        if (value >= 0) {
            count->take(value);
        }
    }
    out = decimal::write_decimal(put(out, first_leg_label), triple.first_leg);
    out = decimal::write_decimal(put(out, second_leg_label), triple.second_leg);
    out = decimal::write_decimal(put(out, hypotenuse_label), triple.hypotenuse);
    return put(out, separator);
}

bool ReportWriter::write_trailer()
{
    if (!make_room(trailer.size())) {
        return false;
    }
    position_ = put(position_, trailer);
    return true;
}

bool ReportWriter::close()
{
    flush();
    errno = 0;
    stream_.close();
    const bool closed = succeeded(!stream_.fail());
    unlock();  // only now: until the stream is closed the report is not whole
    return closed;
}

void ReportWriter::unlock() noexcept
{
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

bool ReportWriter::make_room(std::size_t bytes)
{
    return static_cast<std::size_t>(limit_ - position_) >= bytes || flush();
}

bool ReportWriter::flush()
{
    if (error_ != 0) {
        return false;
    }
    const auto size = static_cast<std::streamsize>(position_ - block_.get());
    position_ = block_.get();
    errno = 0;
    return succeeded(static_cast<bool>(stream_.write(block_.get(), size)));
}

bool ReportWriter::succeeded(bool condition)
{
    // A stream that fails without a system error (none is known to) still
    // must not pass for a written report.
    return condition ? error_ == 0 : fail(errno != 0 ? errno : EIO);
}

bool ReportWriter::fail(int error)
{
    if (error_ == 0) {
        error_ = error;
        limit_ = block_.get();  // no room ever again: every write ends in flush()
    }
    return false;
}

}  // namespace trojki
