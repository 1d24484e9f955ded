/*
 * Checks the progress line: the text saying how much of the report is written, out of how much,
 * how fast and how long is left, cut to what fits the terminal, and the strings that show it no
 * sooner than a second after the start, then at most once a second, and take it away at the end.
 * The decimal comma, units of a thousand and shares rounded down show in every case.
 */
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(ProgressLine, SaysWrittenTotalShareRateAndTimeLeftInWhatFitsTheTerminal)
{
    using std::chrono::duration;
    // `columns`: the terminal's width, 0 where it is unknown.
    const struct { std::uint64_t written, total; double seconds; std::size_t columns; const char* text; } cases[] = {
        {512, 2000, 1, 0, "zapisano 512 B z 2,0 kB (25%), 512 B/s, zostalo 3 s"},
        {999'949, 999'950, 1, 0, "zapisano 999,9 kB z 1,0 MB (99%), 999,9 kB/s, zostalo 1 s"},
        {12'300'000'000, 240'000'000'000, 15, 0, "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s, zostalo 4 min 38 s"},
        {1'000'000'000, 278'696'549'847, 100, 0, "zapisano 1,0 GB z 278,7 GB (0%), 10,0 MB/s, zostalo 7 h 42 min"},
        {0, 1'000, 0, 0, "zapisano 0 B z 1,0 kB (0%), 0 B/s"},
        // Each the longest form shorter than the width: the cursor never
        // reaches the last column, where the terminal would wrap it.
        {12'300'000'000, 240'000'000'000, 15, 80, "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s, zostalo 4 min 38 s"},
        {12'300'000'000, 240'000'000'000, 15, 64, "zapisano 12,3 GB z 240,0 GB (5%), 820,0 MB/s"},
        {12'300'000'000, 240'000'000'000, 15, 44, "zapisano 12,3 GB z 240,0 GB (5%)"},
        {12'300'000'000, 240'000'000'000, 15, 40, "zapisano 12,3 GB z 240,0 GB (5%)"},
        {512, 2000, 1, 21, "zapisano 512 B (25%)"},
        {12'300'000'000, 240'000'000'000, 15, 20, "5%"},
        {999'949, 999'950, 1, 8, "99%"},
        {999'949, 999'950, 1, 3, ""},
    };
    // Worked from the third case: 12,3 GB in 15 s is 820,0 MB/s, and the 227,7 GB left take 277,7
    // s, shown rounded up as 4 min 38 s. That whole text is 64 characters, so 64 columns drop the
    // time left, and the 44-character form without the rate goes at 44.
    for (const auto& c : cases) {
        EXPECT_EQ(trojki::progress_text(c.written, c.total, duration<double>(c.seconds), c.columns), c.text)
            << c.columns << " columns";
    }
}

TEST(ProgressLine, ComesAfterASecondThenOnceASecondAndIsErasedAtTheEnd)
{
    using namespace std::chrono_literals;
    const auto start = trojki::ProgressLine::Clock::time_point() + 1h;
    trojki::ProgressLine line(2'000'000'000, start);
    EXPECT_EQ(line.erase(), "");  // none shown, none to take away
    EXPECT_EQ(line.update(400'000'000, start + 999ms, 0), "");
    // A carriage return and the escape that clears to the end of the line come before the text:
    // 500 MB in one second leaves 1,5 GB at 500 MB/s, so 3 s.
    EXPECT_EQ(line.update(500'000'000, start + 1s, 80), "\r\x1b[Kzapisano 500,0 MB z 2,0 GB (25%), 500,0 MB/s, zostalo 3 s");
    EXPECT_EQ(line.update(700'000'000, start + 1999ms, 80), "");
    // A full second after the last one shown, so it is shown again, and in 40 columns only the
    // short form fits.
    EXPECT_EQ(line.update(1'000'000'000, start + 2s, 40), "\r\x1b[Kzapisano 1,0 GB z 2,0 GB (50%)");
    EXPECT_EQ(line.erase(), "\r\x1b[K");
    EXPECT_EQ(line.erase(), "");
}

}  // namespace
