// The built program as a user runs it, each run in a private root of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "private_root.hpp"

namespace {
namespace fs = std::filesystem;
using trojki::testing::Console;
using trojki::testing::RunOptions;
using trojki::testing::RunResult;

constexpr const char* executable = TROJKI_EXECUTABLE;
const std::string console_texts = "\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ";
const std::string bad_input = "trojki: niepoprawna wartosc N, przyjeto N = 0\n";
const std::string cannot_write = "trojki: nie mozna zapisac pliku /trojki_pi.txt: ";

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("trojki-root-" + std::to_string(getpid()));
        fs::create_directory(root_);
        // Made once per test: a probe run tells whether private roots work here.
        const RunResult probe = trojki::testing::run_in_private_root(root_, executable, {});
        if (!probe.setup_error.empty()) {
            ASSERT_NE(geteuid(), 0u) << "root must be able to make a private root: " << probe.setup_error;
            GTEST_SKIP() << "no user namespaces for an ordinary user here (" << probe.setup_error << ")";
        }
        fs::remove(report());
    }
    void TearDown() override { trojki::testing::remove_private_root(root_); }

    RunResult run(const RunOptions& options) const
    {
        return trojki::testing::run_in_private_root(root_, executable, options);
    }
    fs::path report() const { return root_ / "trojki_pi.txt"; }

    fs::path root_;
};

TEST_F(EndToEnd, ThreeGivesTheWholeReportByteForByte)
{
    const RunResult run3 = run({.input = "3\n"});
    EXPECT_EQ(run3.out, console_texts);
    EXPECT_EQ(run3.err, "");
    EXPECT_EQ(run3.exit_status, 0);
    EXPECT_EQ(read_file(report()),
              "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\n"
              "Podany przez uzytkownika zakres liczby N: 3\n**********"
              "\nTrojkat: \nPrzyprostokatna 1: 3\nPrzyprostokatna 2: 4\nPrzeciwprostokantna: 5\n**********"
              "\nTrojkat: \nPrzyprostokatna 1: 5\nPrzyprostokatna 2: 12\nPrzeciwprostokantna: 13\n**********"
              "\n\nBadanie zakonczone!");
}

TEST_F(EndToEnd, ReadsOneNumberAndTakesZeroForAnythingElse)
{
    struct Case {
        const char* input;
        std::int32_t shown;
        bool rejected;
        std::uintmax_t size;  // 0: not checked
    };
    const Case cases[] = {
        {"1\n", 1, false, 120},
        {"0\n", 0, false, 120},
        {"-4\n", -4, false, 121},
        {"2\n", 2, false, 206},
        {"5", 5, false, 470},  // the end of input ends the number
        {"  7 abc\n", 7, false, 0},
        {"\n\t +4 5\n", 4, false, 0},
        {"007x", 7, false, 0},
        {"-2147483648\n", INT32_MIN, false, 130},
        {"", 0, true, 120},
        {"abc\n", 0, true, 120},
        {"-\n", 0, true, 120},
        {"2147483648\n", 0, true, 120},
        {"-2147483649\n", 0, true, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input: \"") + c.input + '"');
        const RunResult result = run({.input = c.input});
        EXPECT_EQ(result.out, console_texts);
        EXPECT_EQ(result.err, c.rejected ? bad_input : "");
        EXPECT_EQ(result.exit_status, 0);
        const std::string text = read_file(report());
        EXPECT_NE(text.find("zakres liczby N: " + std::to_string(c.shown) + "\n*"), std::string::npos);
        EXPECT_TRUE(c.size == 0 || text.size() == c.size) << text.size();
    }
}

TEST_F(EndToEnd, OldReportIsUntouchedUntilTheReadThenCutToTheNewOne)
{
    std::ofstream(report()) << std::string(100000, 'x');
    const RunResult result = run({.input = "1\n", .at_prompt = [this](pid_t) {
        EXPECT_EQ(read_file(report()), std::string(100000, 'x'));
    }});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(report()).size(), 120u);
}

TEST_F(EndToEnd, ReportThatCannotBeWrittenIsSaidOnceWithStatusOne)
{
    struct Case {
        const char* name;
        RunOptions options;
        const char* reason;
    };
    fs::create_directory(report());
    const Case cases[] = {
        {"directory in its place", {.input = "3\n"}, "Is a directory"},
        {"disk fills up, largest N", {.input = "2147483647\n", .tmpfs_size = "256k"}, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.options);
        EXPECT_EQ(result.out, console_texts);
        EXPECT_EQ(result.err, cannot_write + c.reason + "\n");
        EXPECT_EQ(result.exit_status, 1);
    }
}

TEST_F(EndToEnd, BrokenConsoleStillGivesTheReport)
{
    struct Case {
        const char* name;
        RunOptions options;
        const char* err;
    };
    const Case cases[] = {
        {"stdout closed", {.input = "3\n", .console = Console::closed}, ""},
        {"stdout reader gone", {.input = "3\n", .console = Console::reader_gone}, ""},
        {"stdout full", {.input = "3\n", .console = Console::full}, ""},
        {"stdin closed", {.stdin_closed = true}, "trojki: niepoprawna wartosc N, przyjeto N = 0\n"},
        // Were descriptor 2 left free, the report would take it, and a failure
        // message would be written into the report itself.
        {"stderr closed",
         {.input = "3\n", .stderr_closed = true, .at_prompt = [](pid_t program) {
              struct stat descriptor {}, dev_null {};
              ASSERT_EQ(stat(("/proc/" + std::to_string(program) + "/fd/2").c_str(), &descriptor), 0);
              ASSERT_EQ(stat("/dev/null", &dev_null), 0);
              EXPECT_EQ(descriptor.st_rdev, dev_null.st_rdev);
          }},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(report());
        const RunResult result = run(c.options);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(report()).size(), c.options.stdin_closed ? 120u : 294u);
    }
}

}  // namespace
