#include "report_writer.hpp"

#include <cerrno>
#include <cstring>
#include <ios>
#include <string_view>

#include "decimal.hpp"

namespace trojki {
namespace {

constexpr std::string_view header_text =
    "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: ";
constexpr std::string_view separator = "\n**********";
constexpr std::string_view first_leg_label = "\nTrojkat: \nPrzyprostokatna 1: ";
constexpr std::string_view second_leg_label = "\nPrzyprostokatna 2: ";
constexpr std::string_view hypotenuse_label = "\nPrzeciwprostokantna: ";
constexpr std::string_view trailer_text = "\n\nBadanie zakonczone!";

constexpr std::size_t max_header_bytes =
    header_text.size() + decimal::max_chars + separator.size();
constexpr std::size_t max_triple_bytes = first_leg_label.size() + second_leg_label.size() +
                                         hypotenuse_label.size() + separator.size() +
                                         3 * decimal::max_chars;

constexpr std::size_t block_bytes = std::size_t{1} << 17;
static_assert(block_bytes >= max_header_bytes && block_bytes >= max_triple_bytes &&
              block_bytes >= trailer_text.size());

char* copy(char* out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

ReportWriter::ReportWriter(std::ofstream& stream)
    : stream_(stream),
      block_(new char[block_bytes + decimal::overrun]),
      position_(block_.get())
{
}

bool ReportWriter::open(const char* path)
{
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
    char* out = copy(position_, header_text);
    out = decimal::write_decimal(out, range_value);
    position_ = copy(out, separator);
    return true;
}

bool ReportWriter::write_triple(const Triple& triple)
{
    if (!make_room(max_triple_bytes)) {
        return false;
    }
    char* out = copy(position_, first_leg_label);
    out = decimal::write_decimal(out, triple.first_leg);
    out = copy(out, second_leg_label);
    out = decimal::write_decimal(out, triple.second_leg);
    out = copy(out, hypotenuse_label);
    out = decimal::write_decimal(out, triple.hypotenuse);
    position_ = copy(out, separator);
    return true;
}

bool ReportWriter::write_trailer()
{
    if (!make_room(trailer_text.size())) {
        return false;
    }
    position_ = copy(position_, trailer_text);
    return true;
}

bool ReportWriter::close()
{
    flush();
    errno = 0;
    stream_.close();
    return succeeded(!stream_.fail());
}

bool ReportWriter::make_room(std::size_t bytes)
{
    if (error_ != 0) {
        return false;
    }
    const auto free_bytes = static_cast<std::size_t>(block_.get() + block_bytes - position_);
    return free_bytes >= bytes || flush();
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
    if (!condition && error_ == 0) {
        // A stream that fails without a system error (none is known to) still
        // must not pass for a written report.
        error_ = errno != 0 ? errno : EIO;
    }
    return error_ == 0;
}

}  // namespace trojki
