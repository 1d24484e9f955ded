#include "report_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ios>
#include <string>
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

// File systems that may compress what they store (statfs(2) f_type): btrfs,
// ZFS, bcachefs. This text shrinks several times over, so a report that
// looks too big for their free space may still fit.
constexpr std::uint32_t compressing_file_systems[] = {0x9123'683e, 0x2fc1'2fc1, 0xca45'1a4e};

bool may_compress(const struct statfs& file_system) noexcept
{
    // f_type's width and sign differ between targets; the magic is 32 bits.
    const auto type = static_cast<std::uint32_t>(file_system.f_type);
    return std::find(std::begin(compressing_file_systems), std::end(compressing_file_systems), type) !=
           std::end(compressing_file_systems);
}

// The smallest index in [1, past] whose second leg 2i(i+1) reaches `bound`,
// or `past`. The estimate from i >= (sqrt(2 bound + 1) - 1) / 2 is off by a
// little in a double, and the loops mend it with exact values. Up to
// INT32_MAX, a second leg still fits 64 bits.
std::int64_t first_second_leg_reaching(std::uint64_t bound, std::int64_t past) noexcept
{
    const auto second_leg = [](std::int64_t i) {
        return static_cast<std::uint64_t>(triple_for(static_cast<std::int32_t>(i)).second_leg);
    };
    const double estimate = (std::sqrt(2.0 * static_cast<double>(bound) + 1.0) - 1.0) / 2.0;
    auto i = std::clamp(static_cast<std::int64_t>(estimate), std::int64_t{1}, past);
    while (i > 1 && second_leg(i - 1) >= bound) {
        --i;
    }
    while (i < past && second_leg(i) < bound) {
        ++i;
    }
    return i;
}

// The digits of one value for each index 1 .. last, where the value grows
// with the index: one each, and one more for every power of ten reached.
template <typename FirstReaching>
std::uint64_t digits_of_values(std::int64_t last, FirstReaching first_reaching) noexcept
{
    auto digits = static_cast<std::uint64_t>(last);
    for (std::size_t k = 1; k < decimal::detail::powers_of_ten.size(); ++k) {
        digits += static_cast<std::uint64_t>(last + 1 - first_reaching(decimal::detail::powers_of_ten[k]));
    }
    return digits;
}

}  // namespace

std::uint64_t report_size(std::int32_t range_value) noexcept
{
    char range_text[decimal::max_chars + decimal::overrun];
    const auto range_chars = static_cast<std::uint64_t>(decimal::write_decimal(range_text, range_value) - range_text);
    const std::int64_t last = range_value > 1 ? std::int64_t{range_value} - 1 : 0;
    const std::int64_t past = last + 1;
    // First legs 2i + 1 reach an even power p from i = p / 2 on. A
    // hypotenuse reaches p where its second leg reaches p - 1.
    const std::uint64_t first_legs = digits_of_values(last, [past](std::uint64_t power) {
        return std::min(static_cast<std::int64_t>(power / 2), past);
    });
    const std::uint64_t second_legs = digits_of_values(last, [past](std::uint64_t power) {
        return first_second_leg_reaching(power, past);
    });
    const std::uint64_t hypotenuses = digits_of_values(last, [past](std::uint64_t power) {
        return first_second_leg_reaching(power - 1, past);
    });
    return header.size() + range_chars + separator.size() + static_cast<std::uint64_t>(last) * triple_text_bytes +
           first_legs + second_legs + hypotenuses + trailer.size();
}

ReportWriter::ReportWriter(std::ofstream& stream, TerminalProgress* progress)
    : stream_(stream),
      // Zeroed, so that every page of it is resident from the start: the
      // memory a run takes does not grow with N.
      block_(std::make_unique<char[]>(block_bytes + decimal::overrun)),
      position_(block_.get()),
      limit_(block_.get() + block_bytes),
      progress_(progress)
{
}

ReportWriter::~ReportWriter()
{
    unlock();
}

bool ReportWriter::open(const char* path, std::uint64_t report_bytes)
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
    if (!has_room_for(report_bytes)) {
        return false;
    }
    // The block is the only buffer: unbuffered, the stream hands each block
    // straight to one write(2) instead of copying it first.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    return open_stream_on_lock(path);
}

// Free space is what an ordinary user may take (f_bavail, df's "Avail"):
// the blocks ext4 keeps for root are there so that the system still works
// when a disk fills, not for a report. The old report's blocks count as
// free, since emptying it gives them back. Where the file system cannot say,
// may compress, or the report is no regular file (a FIFO, a device), the
// report is written as ever, and a full disk is met where it comes.
bool ReportWriter::has_room_for(std::uint64_t report_bytes)
{
    struct stat file {};
    struct statfs file_system {};
    struct statvfs space {};
    if (fstat(lock_fd_, &file) != 0 || !S_ISREG(file.st_mode) || fstatfs(lock_fd_, &file_system) != 0 ||
        may_compress(file_system) || fstatvfs(lock_fd_, &space) != 0 || space.f_blocks == 0) {
        return true;
    }
    const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize +
                               static_cast<std::uint64_t>(file.st_blocks) * 512;
    if (report_bytes <= free) {
        return true;
    }
    shortage_ = {report_bytes, free};
    return fail(report_too_big);
}

// The stream opens the locked file itself, through the lock's descriptor:
// opened by its path again, it could meet another file put there meanwhile.
// Where /proc is not mounted it takes the path, and refuses a file that is
// not the locked one.
bool ReportWriter::open_stream_on_lock(const char* path)
{
    constexpr auto mode = std::ios::out | std::ios::trunc;
    errno = 0;
    stream_.open("/proc/self/fd/" + std::to_string(lock_fd_), mode);
    if (stream_.is_open() || errno != ENOENT) {
        return succeeded(stream_.is_open());
    }
    errno = 0;
    stream_.open(path, mode);
    struct stat locked {}, opened {};
    if (!succeeded(stream_.is_open() && fstat(lock_fd_, &locked) == 0 && stat(path, &opened) == 0)) {
        return false;
    }
    return locked.st_dev == opened.st_dev && locked.st_ino == opened.st_ino ? true : fail(report_in_use);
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
    if (!succeeded(static_cast<bool>(stream_.write(block_.get(), size)))) {
        return false;
    }
    written_ += static_cast<std::uint64_t>(size);
    if (progress_ != nullptr) {
        progress_->update(written_);
    }
    return true;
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
