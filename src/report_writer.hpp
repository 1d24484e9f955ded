#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "triple_series.hpp"

namespace trojki {

inline constexpr const char* report_path = "/trojki_pi.txt";

// Writes the report through a file stream that its caller owns.
//
// The text is built in a block of its own and handed to the stream a block at
// a time, so a report of any size costs the same memory and few system calls.
// The first failure (open, write or close) is kept with its errno; after it
// nothing more is written, and every call returns false.
class ReportWriter {
public:
    explicit ReportWriter(std::ofstream& stream);

    bool open(const char* path);
    bool write_header(std::int32_t range_value);
    bool write_triple(const Triple& triple);
    bool write_trailer();
    bool close();

    // errno of the first failure, or 0.
    int error() const noexcept { return error_; }

private:
    bool make_room(std::size_t bytes);
    bool flush();
    bool succeeded(bool condition);

    std::ofstream& stream_;
    std::unique_ptr<char[]> block_;
    char* position_;
    int error_ = 0;
};

}  // namespace trojki
