#include "report_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace trojki {
namespace {

using namespace report_text;

// 1 MiB, as dd's bs=1M: neither 128 KiB nor 4 MiB did better
// (bench/compare.sh 10000000 11 COMMIT, COMMIT the other size; bench/README.md).
constexpr std::size_t block_bytes = std::size_t{1} << 20;
static_assert(block_bytes >= max_header_bytes && block_bytes >= max_triple_bytes &&
              block_bytes >= trailer.size());

}  // namespace

ReportWriter::ReportWriter(std::ofstream& stream, TerminalProgress* progress,
                           Interruption* interruption)
    : file_(stream, interruption),
      // Zeroed, so that every page of it is resident from the start: the
      // memory a run takes does not grow with N.
      block_(std::make_unique<char[]>(block_bytes + decimal::overrun)),
      position_(block_.get()),
      limit_(block_.get() + block_bytes),
      progress_(progress)
{
}

bool ReportWriter::open(const char* path, std::uint64_t report_bytes)
{
    return file_.open(path, report_bytes) || stop();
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
    return file_.close();
}

bool ReportWriter::make_room(std::size_t bytes)
{
    return static_cast<std::size_t>(limit_ - position_) >= bytes || flush();
}

bool ReportWriter::flush()
{
    const auto size = static_cast<std::size_t>(position_ - block_.get());
    position_ = block_.get();
    if (!file_.write(block_.get(), size)) {
        return stop();
    }
    written_ += size;
    if (progress_ != nullptr) {
        progress_->update(written_);
    }
    return true;
}

bool ReportWriter::stop() noexcept
{
    limit_ = block_.get();  // no room ever again: every write ends in flush()
    return false;
}

}  // namespace trojki
