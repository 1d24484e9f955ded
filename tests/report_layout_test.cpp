#include "report_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "triple_series.hpp"

namespace {
using trojki::Triple;

// The text of a value, and of a triple's block, as plain insertion counts it.
std::uint64_t chars(std::int64_t value) { return std::to_string(value).size(); }
std::uint64_t triple_bytes(std::int32_t index)
{
    const Triple t = trojki::triple_for(index);
    return 83 + chars(t.first_leg) + chars(t.second_leg) + chars(t.hypotenuse);
}

TEST(ReportSize, IsTheSizeOfTheReportWrittenForEveryN)
{
    using trojki::report_size;
    const struct { std::int32_t range_value; std::uint64_t bytes; } known[] = {
        {std::numeric_limits<std::int32_t>::min(), 130}, {-4, 121}, {0, 120}, {1, 120}, {2, 206},
        {3, 294}, {5, 470}, {1'000'000, 113'376'233}, {10'000'000, 1'183'761'962},
        {std::numeric_limits<std::int32_t>::max(), 278'696'549'847},
    };
    for (const auto& k : known) {
        EXPECT_EQ(report_size(k.range_value), k.bytes) << k.range_value;
    }
    // Every N from 1 to just past 10^6 against the sum over its triples, a
    // triple at a time: second legs up to 13 digits.
    std::uint64_t triples = 0;
    for (std::int32_t n = 1; n <= 1'000'005; triples += triple_bytes(n), ++n) {
        ASSERT_EQ(report_size(n), 119 + chars(n) + triples) << n;
    }
    // Beyond, one triple more on each side of where its second leg reaches
    // each power of ten.
    for (double power = 1e13; power < 1e19; power *= 10) {
        const auto crossing = static_cast<std::int32_t>(std::sqrt(power / 2));
        for (std::int32_t n = crossing - 3; n <= crossing + 3; ++n) {
            EXPECT_EQ(report_size(n + 1) - report_size(n), triple_bytes(n) + chars(n + 1) - chars(n)) << n;
        }
    }
}

}  // namespace
