#include "report_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace {
namespace fs = std::filesystem;
using trojki::ReportWriter;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
using trojki::Triple;

// The report as plain stream insertion lays it out: the reference for the
// block writer's bytes.
std::string plain_report(std::int32_t range_value, const std::vector<Triple>& triples)
{
    std::ostringstream text;
    text << "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: "
         << range_value << "\n**********";
    for (const Triple& t : triples) {
        text << "\nTrojkat: \nPrzyprostokatna 1: " << t.first_leg << "\nPrzyprostokatna 2: "
             << t.second_leg << "\nPrzeciwprostokantna: " << t.hypotenuse << "\n**********";
    }
    text << "\n\nBadanie zakonczone!";
    return text.str();
}

TEST(ReportWriter, WritesWhatPlainInsertionWouldAcrossManyBlocks)
{
    const fs::path path = fs::temp_directory_path() / ("trojki-report-" + std::to_string(getpid()));
    std::vector<Triple> many;
    for (std::int32_t i = 1; i <= 40000; ++i) {  // past 32767, and past many block ends
        many.push_back(trojki::triple_for(i));
    }
    many.push_back(trojki::triple_for(std::numeric_limits<std::int32_t>::max() - 1));
    // Each digit count entered from below and from above: the count the
    // writer remembers must be taken afresh when it goes up or down.
    std::vector<Triple> counts_changing;
    for (std::int64_t power = 1;; power *= 10) {
        counts_changing.insert(counts_changing.end(),
                               {{power - 1, power - 2, power - 1}, {power, power, power + 1}, {power + 1, 2, 3}});
        if (power > int64_max / 10) {
            break;
        }
    }
    const struct { std::int32_t range_value; std::vector<Triple> triples; } cases[] = {
        {3, {trojki::triple_for(1), trojki::triple_for(2)}},
        {std::numeric_limits<std::int32_t>::min(), {}},
        // Triples not of this series: whatever the values, their own digits.
        // Each after a triple whose legs have as many digits, so that it
        // meets the shortcut for a hypotenuse one above the second leg.
        {7, {{1, 9, 10}, {5, 12, 13}, {8, 15, 17}, {7, 19, 20}, {-5, -4, -3}, {7, 100, 50}, {0, int64_max, std::numeric_limits<std::int64_t>::min()},
             {99'999'999, 99'999'999'999'999'999, 100'000'000'000'000'000},
             // Unsigned, INT64_MIN would lie among the 19-digit values.
             {1, 9'000'000'000'000'000'000, 9'000'000'000'000'000'001},
             {1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1},
             {1, int64_max - 1, int64_max}}},
        {8, counts_changing},
        {std::numeric_limits<std::int32_t>::max(), many},
    };
    for (const auto& c : cases) {
        std::ofstream stream;
        ReportWriter writer(stream);
        ASSERT_TRUE(writer.open(path.c_str(), 0));
        ASSERT_TRUE(writer.write_header(c.range_value));
        for (const Triple& t : c.triples) {
            ASSERT_TRUE(writer.write_triple(t));
        }
        ASSERT_TRUE(writer.write_trailer());
        ASSERT_TRUE(writer.close());
        std::ifstream file(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
                  plain_report(c.range_value, c.triples));
    }
    fs::remove(path);
}

TEST(ReportWriter, FirstFailureIsKeptAndEndsTheWriting)
{
    const struct { const char* path; int error; } cases[] = {
        {"/", EISDIR},
        {"/no-such-directory/trojki_pi.txt", ENOENT},
        {"/dev/full", ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::ofstream stream;
        ReportWriter writer(stream);
        int triples_taken = 0;
        if (writer.open(c.path, 0) && writer.write_header(100)) {
            while (writer.write_triple(trojki::triple_for(1)) && triples_taken < 1'000'000) {
                ++triples_taken;
            }
        }
        EXPECT_LT(triples_taken, 1'000'000);  // stopped at the first failing block
        EXPECT_FALSE(writer.write_triple(trojki::triple_for(1)));
        EXPECT_FALSE(writer.write_trailer());
        EXPECT_FALSE(writer.close());
        EXPECT_EQ(writer.error().kind, trojki::ReportError::Kind::system);
        EXPECT_EQ(writer.error().system_error, c.error);
    }
}

}  // namespace
