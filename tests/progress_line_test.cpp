#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(ProgressLine, SaysWrittenTotalShareRateAndTimeLeftInUnitsAPersonReads)
{
    using std::chrono::duration;
    const struct {
        std::uint64_t written;
        std::uint64_t total;
        double seconds;
        const char* text;
    } cases[] = {
        {512, 2000, 1, "zapisano 512 B z 2,0 kB (25%), 512 B/s, zostalo 3 s"},
        {999'949, 999'950, 1, "zapisano 999,9 kB z 1,0 MB (99%), 999,9 kB/s, zostalo 1 s"},
        {12'300'000'000, 240'000'000'000, 15, "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s, zostalo 4 min 38 s"},
        {1'000'000'000, 278'696'549'847, 100, "zapisano 1,0 GB z 278,7 GB (0%), 10,0 MB/s, zostalo 7 h 42 min"},
        {0, 1'000, 0, "zapisano 0 B z 1,0 kB (0%), 0 B/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trojki::progress_text(c.written, c.total, duration<double>(c.seconds)), c.text);
    }
}

}  // namespace
