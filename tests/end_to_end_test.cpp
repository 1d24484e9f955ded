// The built program as a user runs it, each run in a private root of its own.
// Each table is one parameterised suite: every row passes, fails or skips on
// its own, under its own name, and a row can be added.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "private_root.hpp"

namespace {
namespace fs = std::filesystem;
using namespace trojki::testing;

const std::string console_texts = "\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ";
const std::string bad_input = "trojki: niepoprawna wartosc N, przyjeto N = 0\n";
const std::string cannot_write = "trojki: nie mozna zapisac pliku /trojki_pi.txt: ";
const std::string in_use = cannot_write + "plik jest uzywany przez inny proces\n";
const std::string no_disk = "a disk image needs root in the machine's own user namespace";

// What a run said on standard error, and its exit status.
using Said = std::pair<std::string, int>;
Said said(const RunResult& run) { return {run.err, run.exit_status}; }

std::string read_file(const fs::path& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// The file system's space for an ordinary user, plus the blocks of the
// `report` where there is one, in bytes.
std::string free_for_report(const fs::path& report)
{
    struct statvfs space {};
    struct stat file {};
    const blkcnt_t blocks = stat(report.c_str(), &file) == 0 ? file.st_blocks : 0;
    return statvfs(report.parent_path().c_str(), &space) != 0
               ? "unknown"
               : std::to_string(space.f_bavail * space.f_frsize + static_cast<std::uint64_t>(blocks) * 512);
}

// Whether `program` catches SIGHUP, which it catches while it writes its
// report.
bool catches_signals(pid_t program)
{
    const std::string status = read_file("/proc/" + std::to_string(program) + "/status");
    const std::size_t caught = status.find("SigCgt:");
    return caught != std::string::npos && (std::stoull(status.substr(caught + 7), nullptr, 16) >> (SIGHUP - 1) & 1) != 0;
}

// Whether `text` is the report for N, cut short before its last triple.
bool cut_short_report(const std::string& text, std::int64_t n)
{
    std::string whole = "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: " +
                        std::to_string(n) + "\n**********";
    for (std::int64_t i = 1; i < n && whole.size() <= text.size(); ++i) {
        whole += "\nTrojkat: \nPrzyprostokatna 1: " + std::to_string(2 * i + 1) + "\nPrzyprostokatna 2: " +
                 std::to_string(2 * i * (i + 1)) + "\nPrzeciwprostokantna: " + std::to_string(2 * i * (i + 1) + 1) +
                 "\n**********";
    }
    return whole.size() > text.size() && whole.starts_with(text);
}

// For each system call that the traced run made once it had read N, the
// ordinals of its calls from then on, counted as strace's inject when= counts.
std::map<std::string, std::vector<int>> calls_after_read(const std::string& trace)
{
    std::map<std::string, int> made;
    std::map<std::string, std::vector<int>> after;
    bool read = false;
    std::istringstream lines(trace);
    for (std::string pid, call, rest; lines >> pid >> call && std::getline(lines, rest);) {
        const std::string name = call.substr(0, call.find('('));
        if (name.empty() || name == call || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            continue;  // a signal, an exit, a resumed call
        }
        const int ordinal = ++made[name];
        if (read && name != "exit_group") {
            after[name].push_back(ordinal);
        }
        read = read || call == "read(0,";
    }
    return after;
}

// The report as the run `pid` sees it, on whatever disk its root is.
fs::path report_of(pid_t pid) { return "/proc/" + std::to_string(pid) + "/root/trojki_pi.txt"; }
// The report that the run left, on whatever disk its root was.
fs::path report_left(const RunResult& run) { return run.root / "trojki_pi.txt"; }

// Stops the run `pid` (SIGSTOP) once `begun` says so of it, by default once
// its report has bytes, or once it has ended (unreaped, its pid names it
// still); a run that never begins is left to CTest's TIMEOUT.
void stop_midway(pid_t pid, const std::function<bool(pid_t)>& begun = {})
{
    siginfo_t ended{};
    struct stat report {};
    while (!(begun ? begun(pid) : stat(report_of(pid).c_str(), &report) == 0 && report.st_size > 0) &&
           waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0) {
        usleep(1000);
    }
    kill(pid, SIGSTOP);
}

// Each test has a root of its own in the suite's tmpfs, which goes with the
// suite.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_roots_forbidden().empty()) {
            return skip_or_fail("no private root here: " + private_roots_forbidden());
        }
        root_ = make_private_root();
    }

    RunResult run(const RunOptions& options) const { return run_in_private_root(root_, TROJKI_EXECUTABLE, options); }
    fs::path report() const { return root_ / "trojki_pi.txt"; }

    fs::path root_;
};

// One suite per table: its rows are `Case`s, each with a name.
template <typename Case>
class Table : public EndToEnd, public ::testing::WithParamInterface<Case> {};
constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };
// A failing row is shown by its name, not its bytes.
template <typename Case> requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The old report is left untouched until N is read, then replaced.
TEST_F(EndToEnd, ThreeGivesTheWholeReportByteForByteOnceNIsRead)
{
    std::ofstream(report()) << std::string(100000, 'x');
    const RunResult run3 =
        run({.input = "3\n", .at_prompt = [this](pid_t) { EXPECT_EQ(read_file(report()), std::string(100000, 'x')); }});
    EXPECT_EQ(run3.out, console_texts);
    EXPECT_EQ(said(run3), Said("", 0));
    EXPECT_EQ(read_file(report()),
              "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: 3\n**********"
              "\nTrojkat: \nPrzyprostokatna 1: 3\nPrzyprostokatna 2: 4\nPrzeciwprostokantna: 5\n**********"
              "\nTrojkat: \nPrzyprostokatna 1: 5\nPrzyprostokatna 2: 12\nPrzeciwprostokantna: 13\n**********\n\nBadanie zakonczone!");
}

// It reads one number and takes zero for anything else.
// `shown` is the N the report says; a report `size` of 0 is not checked.
struct NumberCase { const char* name; const char* input; std::int32_t shown; bool rejected; std::uintmax_t size; };
using ReadsN = Table<NumberCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, ReadsN, ::testing::ValuesIn(std::vector<NumberCase>{
    {"One", "1\n", 1, false, 120},
    {"Zero", "0\n", 0, false, 120},
    {"MinusFour", "-4\n", -4, false, 121},
    {"Two", "2\n", 2, false, 206},
    {"FiveEndedByTheEndOfInput", "5", 5, false, 470},
    {"SevenThenWords", "  7 abc\n", 7, false, 0},
    {"FourAfterBlanksAndPlus", "\n\t +4 5\n", 4, false, 0},
    {"SevenWithLeadingZeros", "007x", 7, false, 0},
    {"SmallestInt32", "-2147483648\n", INT32_MIN, false, 130},
    {"Nothing", "", 0, true, 120},
    {"Letters", "abc\n", 0, true, 120},
    {"LoneMinus", "-\n", 0, true, 120},
    {"OneAboveInt32", "2147483648\n", 0, true, 120},
    {"OneBelowInt32", "-2147483649\n", 0, true, 120},
}), case_name);

TEST_P(ReadsN, AndTakesZeroForAnythingElse)
{
    const NumberCase& c = GetParam();
    const RunResult result = run({.input = c.input});
    EXPECT_EQ(result.out, console_texts);
    EXPECT_EQ(said(result), Said(c.rejected ? bad_input : "", 0));
    const std::string text = read_file(report());
    EXPECT_NE(text.find("zakres liczby N: " + std::to_string(c.shown) + "\n*"), std::string::npos);
    EXPECT_TRUE(c.size == 0 || text.size() == c.size) << text.size();
}

// A report that cannot be written is said once, with status 1; the space
// preallocated for it is released, and an old report left as it was keeps
// its modification time. `symlinks_protected`: with fs.protected_symlinks on.
struct UnwritableCase { const char* name; RunOptions options; const char* reason; bool symlinks_protected = false; };
constexpr timespec old_time{1'577'836'800, 0};  // 2020-01-01
const auto put_old_report = [](pid_t program) {
    std::ofstream(report_of(program)) << "old";
    const std::array times{old_time, old_time};
    utimensat(AT_FDCWD, report_of(program).c_str(), times.data(), 0);
};

// Turns fs.protected_symlinks on, as Debian has it, for as long as it lives.
// Where it was on already, it is left to whoever turned it on.
struct SymlinksProtected {
    static constexpr const char* setting = "/proc/sys/fs/protected_symlinks";
    const std::string previous = read_file(setting);
    const bool on = previous == "1\n" || static_cast<bool>(std::ofstream(setting) << "1" << std::flush);
    ~SymlinksProtected() { static_cast<void>(previous == "1\n" || std::ofstream(setting) << previous); }
};
using UnwritableReport = Table<UnwritableCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, UnwritableReport, ::testing::ValuesIn(std::vector<UnwritableCase>{
    {"DirectoryInItsPlace", {.input = "3\n"}, "Is a directory"},
    {"LinkIntoAMissingDirectory", {.input = "3\n", .at_prompt = [](pid_t program) {
         fs::remove(report_of(program));
         fs::create_symlink("missing/rep.txt", report_of(program));
     }}, "No such file or directory"},
    // Bigger than memory, the report hears of the failed writeback while it
    // is written, at about 100 MB. Unheard, the run would go on into the
    // cache until ext4 gave up the disk, gigabytes later, and said
    // "Read-only file system".
    {"DiskFailingBeneath", {.input = "2147483647\n", .failing_disk = "64m"}, "No space left on device"},
    // A container's overlay passes sync_file_range(2) to nothing beneath:
    // unheard there, the run went on for 7.5 GB, to "Read-only file system".
    {"DiskFailingBeneathAnOverlay", {.input = "2147483647\n", .failing_disk = "64m", .overlay = true}, "No space left on device"},
    // Where a file-size limit lowered mid-run meets it, it is a failure like
    // any other; caught, SIGXFSZ would say "niepelny" instead.
    {"OverTheFileSizeLimitMidRun",
     {.input = "20000\n", .failing_disk = "64m", .inject = "writev:error=EFBIG:signal=SIGXFSZ:when=2"}, "File too large"},
    // Preallocated before the old report is truncated, the file system
    // itself says whether the report fits; refused, the old one is kept. The
    // report must outgrow the old one's block to need any.
    {"SpaceRefusedBeforeTheOldReportIsEmptied",
     {.input = "20000\n", .failing_disk = "64m", .inject = "fallocate:error=EDQUOT:when=1", .at_prompt = put_old_report},
     "Disk quota exceeded"},
    {"SpaceRefusedOnceTheOldReportIsEmptied",
     {.input = "20000\n", .failing_disk = "64m", .inject = "fallocate:error=EDQUOT:when=2", .at_prompt = put_old_report},
     "Disk quota exceeded; stary raport zostal juz oprozniony"},
    {"TruncationFailing",
     {.input = "1000000\n", .failing_disk = "64m", .inject = "ftruncate:error=EIO:when=1", .at_prompt = put_old_report},
     "Input/output error"},
    // The report's link, followed by open(2), passes through a link that
    // another user planted in a sticky, world-writable directory.
    {"LinkThatProtectedSymlinksRefuses", {.input = "3\n", .at_prompt = [](pid_t program) {
         const fs::path root = report_of(program).parent_path();
         fs::remove(report_of(program));
         fs::create_directory(root / "tmp");
         fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
         fs::create_symlink("/tmp/trojki.txt", report_of(program));
         fs::create_symlink("/victim", root / "tmp/trojki.txt");
         std::ofstream(root / "victim") << "victim";
         ASSERT_EQ(lchown((root / "tmp/trojki.txt").c_str(), 65534, 65534), 0);
     }}, "Permission denied", true},
}), case_name);

TEST_P(UnwritableReport, IsSaidOnceWithStatusOne)
{
    const UnwritableCase& c = GetParam();
    if (!c.options.failing_disk.empty() && !machine_root()) {
        return skip_or_fail(no_disk);
    }
    std::optional<SymlinksProtected> protection;
    if (c.symlinks_protected && (!machine_root() || !protection.emplace().on)) {
        return skip_or_fail("only the machine's root may turn fs.protected_symlinks on and give a link to another user");
    }
    fs::create_directory(report());
    const RunResult result = run(c.options);
    ASSERT_EQ(result.setup_error, "");
    EXPECT_EQ(result.out, console_texts);
    EXPECT_EQ(said(result), Said(cannot_write + c.reason + "\n", 1));
    struct stat left {};
    if (lstat(report_left(result).c_str(), &left) == 0 && S_ISREG(left.st_mode)) {
        EXPECT_LE(left.st_blocks * 512, left.st_size + (64 << 10));
        EXPECT_TRUE(read_file(report_left(result)) != "old" || left.st_mtim.tv_sec == old_time.tv_sec);
    }
    EXPECT_TRUE(!c.symlinks_protected || read_file(result.root / "victim") == "victim");
}

// A report too big for its disk, a tmpfs of that size, is refused before the
// old one is emptied; `fifo` makes the report a FIFO, which no disk holds.
struct TooBigCase {
    const char* name; std::int32_t range_value; const char* disk; std::size_t old_size; bool refused;
    std::size_t report_bytes = 0; bool fifo = false; rlim_t file_size_limit = RLIM_INFINITY;
};
using ReportTooBig = Table<TooBigCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, ReportTooBig, ::testing::ValuesIn(std::vector<TooBigCase>{
    {"OverAnOldReport", 2147483647, "256k", 10000, true},
    {"OverNoneLeavesNoEmptyFile", 2147483647, "256k", 0, true},
    // The same N again on a tight disk: it fits only in the old report's
    // blocks, which emptying it gives back.
    {"SameAgainInTheOldReportsBlocks", 10000, "1m", 1'033'803, false, 1'033'803},
    // Whatever the disk's size, a FIFO is not measured against it; the
    // report fits its pipe, so nothing need read it meanwhile.
    {"FifoWhateverTheDisk", 600, "16k", 0, false, 58'229, true},
    // Over the file-size limit (ulimit -f 100), though it fits the disk.
    {"OverTheFileSizeLimit", 5000, "1m", 10000, true, 0, false, 102'400},
}), case_name);

TEST_P(ReportTooBig, IsRefusedBeforeTheOldOneIsEmptied)
{
    const TooBigCase& c = GetParam();
    // The old report, in the run's own root, kept open: a FIFO is read
    // through it.
    const std::string old(c.old_size, 'x');
    int old_report = -1;
    std::string free_space;
    const RunResult result = run({.input = std::to_string(c.range_value) + "\n", .tmpfs_size = c.disk,
                                  .file_size_limit = c.file_size_limit, .at_prompt = [&](pid_t program) {
        if (c.fifo) {
            ASSERT_EQ(mkfifo(report_of(program).c_str(), 0644), 0);
            old_report = open(report_of(program).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } else if (c.old_size > 0) {
            old_report = open(report_of(program).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(write(old_report, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        }
        free_space = free_for_report(report_of(program));
    }});
    const std::string free_after = free_for_report(report_left(result));
    EXPECT_EQ(fs::exists(fs::symlink_status(report_left(result))), old_report >= 0);
    std::string kept(std::max(old.size(), c.report_bytes) + 1, '\0');
    lseek(old_report, 0, SEEK_SET);  // a FIFO reads from where it is
    kept.resize(static_cast<std::size_t>(std::max<ssize_t>(read(old_report, kept.data(), kept.size()), 0)));
    close(old_report);
    if (c.refused) {
        const std::string too_big = c.file_size_limit != RLIM_INFINITY ? "File too large\n"
            : "za malo miejsca: potrzeba 278696549847 B, wolne " + free_space + " B\n";
        EXPECT_EQ(said(result), Said(cannot_write + too_big, 1));
        EXPECT_TRUE(kept == old);
        EXPECT_EQ(free_after, free_space);  // not a block taken
    } else {
        EXPECT_EQ(said(result), Said("", 0));
        EXPECT_EQ(kept.size(), c.report_bytes);
        EXPECT_EQ(kept.substr(kept.size() - 19), "Badanie zakonczone!");
    }
}

TEST_F(EndToEnd, ReportInUseIsLeftWholeAndSaidWithStatusOne)
{
    // A reader waiting for a whole report, as flock -s does.
    std::ofstream(report()) << "old";
    const int reader = open(report().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    const RunResult beside_reader = run({.input = "3\n"});
    close(reader);
    EXPECT_EQ(said(beside_reader), Said(in_use, 1));
    EXPECT_EQ(read_file(report()), "old");

    // A long run, stopped halfway through its report while a short one starts.
    ASSERT_EQ(run({.input = "300000\n"}).exit_status, 0);
    const std::string alone = read_file(report());
    fs::remove(report());
    RunResult overlapping;
    const RunResult long_run = run({.input = "300000\n", .while_running = [&](pid_t program) {
        stop_midway(program);
        EXPECT_LT(fs::file_size(report()), alone.size()) << "the long run ended before it could be stopped";
        overlapping = run({.input = "3\n"});
    }});
    EXPECT_EQ(said(overlapping), Said(in_use, 1));
    EXPECT_EQ(long_run.exit_status, 0);
    EXPECT_TRUE(read_file(report()) == alone) << "not the lone run's report of " << alone.size() << " bytes";
}

// A run cut short says where the report stands, and dies by the signal
// unless it ignores it; `on_disk`, on a disk where its whole size is held.
enum class Report { file, unopened_fifo, unread_fifo };
const std::string incomplete = "trojki: przerwano, raport /trojki_pi.txt jest niepelny\n";
const std::string unchanged = "trojki: przerwano, plik /trojki_pi.txt pozostal bez zmian\n";
struct CutShortCase { const char* name; int signal; bool ignored; Report report; std::string said; bool on_disk = false; };
using RunCutShort = Table<CutShortCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, RunCutShort, ::testing::ValuesIn(std::vector<CutShortCase>{
    {"SigintIgnored", SIGINT, true, Report::file, ""},
    // Waiting in open(2) for a reader it has changed nothing; waiting in
    // write(2) for one that never reads, it ends at once all the same.
    {"SighupWaitingForAReader", SIGHUP, false, Report::unopened_fifo, unchanged},
    {"SigtermWaitingInWrite", SIGTERM, false, Report::unread_fifo, incomplete},
    {"SigintWaitingInWrite", SIGINT, false, Report::unread_fifo, incomplete},
    {"Sigusr1WaitingInWrite", SIGUSR1, false, Report::unread_fifo, incomplete},  // any signal that would end it
    {"SigtermOnADiskThatHoldsSpace", SIGTERM, false, Report::file, incomplete, true},
}), case_name);

TEST_P(RunCutShort, SaysWhereTheReportStandsAndDiesByTheSignalUnlessItIgnoresIt)
{
    const CutShortCase& c = GetParam();
    if (c.on_disk && !machine_root()) {
        return skip_or_fail(no_disk);
    }
    ASSERT_TRUE(c.report == Report::file || mkfifo(report().c_str(), 0644) == 0);
    const int reader = c.report == Report::unread_fifo ? open(report().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const auto waiting = [&reader](pid_t program) {
        int queued = 0;
        return catches_signals(program) && (reader < 0 || (ioctl(reader, FIONREAD, &queued) == 0 && queued > 0));
    };
    int seen = -1;  // the report kept open: it can be read when the run and its disk are gone
    struct stat held {}, cut {};
    // Ignoring the signal, it writes the whole report: a smaller one shows it.
    const RunResult result = run({.input = c.ignored ? "1000000\n" : "10000000\n", .sigint_ignored = c.ignored,
                                  .failing_disk = c.on_disk ? "2g" : "", .while_running = [&](pid_t program) {
        stop_midway(program, c.report == Report::file ? std::function<bool(pid_t)>() : waiting);
        seen = c.report == Report::file ? open(report_of(program).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        EXPECT_TRUE(!c.on_disk || (fstat(seen, &held) == 0 && held.st_blocks * 512 >= 1'183'761'962))
            << "held " << held.st_blocks * 512 << " bytes";
        kill(program, c.signal);
    }});
    close(reader);
    EXPECT_EQ(said(result), Said(c.said, c.ignored ? 0 : -1));
    EXPECT_EQ(result.signal, c.ignored ? 0 : c.signal);
    if (c.report == Report::file) {
        ASSERT_EQ(fstat(seen, &cut), 0);
        EXPECT_TRUE(c.ignored ? cut.st_size == 113'376'233
                              : cut_short_report(read_file("/proc/self/fd/" + std::to_string(seen)), 10'000'000))
            << cut.st_size << " bytes";
        // The space held for the whole report is given back.
        EXPECT_LE(cut.st_blocks * 512, cut.st_size + (1 << 20));
        close(seen);
    }
}

// Any console still gives the report and nothing more; `report_on_stdout`:
// the report is a link to /dev/stdout, so it follows the console's texts.
struct ConsoleCase {
    const char* name; RunOptions options; const char* err; int status = 0; std::uintmax_t report_size = 294;
    bool report_on_stdout = false;
};
const std::string unreadable_stdin = "trojki: nie mozna odczytac N: Bad file descriptor\n";
const auto stderr_kept_open = [](pid_t program) { EXPECT_TRUE(fs::is_symlink("/proc/" + std::to_string(program) + "/fd/2")); };
using AnyConsole = Table<ConsoleCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, AnyConsole, ::testing::ValuesIn(std::vector<ConsoleCase>{
    {"StdoutClosed", {.input = "3\n", .console = Console::closed}, ""},
    {"StdoutReaderGone", {.input = "3\n", .console = Console::reader_gone}, ""},
    {"StdoutFull", {.input = "3\n", .console = Console::full}, ""},
    // A read that fails gives no value: the report is not even opened.
    {"StdinClosed", {.stdin_closed = true}, unreadable_stdin.c_str(), 1, 0},
    {"StdinClosedWithoutDev", {.stdin_closed = true, .without_dev = true}, unreadable_stdin.c_str(), 1, 0},
    {"StdinADirectory", {.stdin_directory = true}, "trojki: nie mozna odczytac N: Is a directory\n", 1, 0},
    // Made where the link points, as the shell's > makes it.
    {"ReportADanglingLink",
     {.input = "3\n", .at_prompt = [](pid_t program) { fs::create_symlink("rep.txt", report_of(program)); }}, ""},
    {"ReportIsStandardOutput",
     {.input = "3\n", .at_prompt = [](pid_t program) { fs::create_symlink("/dev/stdout", report_of(program)); }},
     "", 0, 294, true},
    // A run of under a second shows no progress, and leaves nothing to erase.
    {"StderrATerminal", {.input = "3\n", .stderr_terminal = true}, ""},
    // Its first block written after a second, the run shows one line, fitted
    // to the terminal's 20 columns, and erases it at the end.
    {"StderrANarrowTerminal",
     {.input = "20000\n", .stderr_terminal = true, .terminal_columns = 20, .inject = "writev:delay_enter=1100000:when=1"},
     "\r\x1b[K50%\r\x1b[K", 0, 2'093'803},
    // A sandbox's seccomp filter refuses fallocate(2) with EPERM: the space
    // is not preallocated, and the report is written as ever.
    {"PreallocationRefusedWithEperm", {.input = "3\n", .failing_disk = "64m", .inject = "fallocate:error=EPERM"}, ""},
    // Were descriptor 2 left free, the report would take it, and a failure
    // message would be written into the report itself. Taken by the prompt,
    // the report cannot have it: by /dev/null, or, without /dev, by an
    // O_PATH descriptor of "/".
    {"StderrClosed", {.input = "3\n", .stderr_closed = true, .at_prompt = stderr_kept_open}, ""},
    {"StderrClosedWithoutDev", {.input = "3\n", .stderr_closed = true, .without_dev = true, .at_prompt = stderr_kept_open}, ""},
}), case_name);

TEST_P(AnyConsole, StillGivesTheReportAndNothingMore)
{
    const ConsoleCase& c = GetParam();
    if (!c.options.failing_disk.empty() && !machine_root()) {
        return skip_or_fail(no_disk);
    }
    const RunResult result = run(c.options);
    EXPECT_EQ(said(result), Said(c.err, c.status));
    EXPECT_EQ(c.report_on_stdout ? result.out.size() - console_texts.size() : read_file(report_left(result)).size(),
              c.report_size);
}

// Each system call the run makes once N is read, cut short by SIGTERM at its
// first, middle and last call, over an old report and over none: the line
// said is the truth of the file left, and no space stays held past its end.
struct OldReportCase { const char* name; std::string old; };
using SignalAtAnyCall = Table<OldReportCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, SignalAtAnyCall, ::testing::ValuesIn(std::vector<OldReportCase>{
    {"OverAnOldReport", "old"},
    {"OverNone", ""},
}), case_name);

TEST_P(SignalAtAnyCall, SaysTheTruthOfTheFileLeft)
{
    const std::string& old = GetParam().old;
    if (!machine_root()) {
        return skip_or_fail(no_disk);
    }
    // On the same disk as the runs it lists the calls for.
    RunResult traced = run({.input = "20000\n", .failing_disk = "64m", .trace = true});
    ASSERT_EQ(traced.exit_status, 0);
    const std::string whole = read_file(report_left(traced));
    const auto calls = calls_after_read(read_file(traced.root / "trace.txt"));
    traced = {};  // its disk is needed no longer
    ASSERT_TRUE(calls.contains("writev") && calls.contains("fallocate")) << calls.size() << " calls";
    for (const auto& [name, ordinals] : calls) {
        for (const int at : std::set{ordinals.front(), ordinals[ordinals.size() / 2], ordinals.back()}) {
            SCOPED_TRACE(name + " call " + std::to_string(at));
            const RunResult result = run(
                {.input = "20000\n", .failing_disk = "64m", .inject = name + ":signal=SIGTERM:when=" + std::to_string(at),
                 .at_prompt = old.empty() ? nullptr : std::function<void(pid_t)>(put_old_report)});
            struct stat left {};
            const bool kept = stat(report_left(result).c_str(), &left) == 0;
            const std::string text = read_file(report_left(result));
            const bool untouched = kept == !old.empty() && text == old && (old.empty() || left.st_mtim.tv_sec == old_time.tv_sec);
            EXPECT_EQ(result.signal, SIGTERM);
            if (result.err == unchanged) {
                EXPECT_TRUE(untouched) << text.size() << " bytes";
            } else if (result.err == incomplete) {
                EXPECT_TRUE(text.size() < whole.size() && whole.starts_with(text) && kept) << text.size() << " bytes";
            } else if (result.err.find("jest kompletny") != std::string::npos) {
                EXPECT_TRUE(text == whole) << text.size() << " bytes";
            } else {
                // Before the report is opened, or once it is closed, the
                // signal ends the run as ever.
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(untouched || text == whole) << text.size() << " bytes";
            }
            EXPECT_LE(left.st_blocks * 512, left.st_size + (1 << 20));
        }
    }
}

// Killed where no handler runs, a run leaves its hold past the file's end;
// the next run, on a disk where the report fits only once that hold is given
// back, writes it whole.
TEST_F(EndToEnd, RunAfterOneKilledWritesTheWholeReport)
{
    if (!machine_root()) {
        return skip_or_fail(no_disk);
    }
    const std::string image = root_ / "disk.img";
    ASSERT_EQ(run_tool({"truncate", "-s", "5M", image}), 0);
    ASSERT_EQ(run_tool({"mkfs.ext4", "-q", "-m", "0", "-O", "^has_journal", image}), 0);
    ASSERT_EQ(run({.input = "30000\n", .disk_image = image, .inject = "writev:signal=SIGKILL:when=2"}).signal, SIGKILL);
    struct stat held {};
    const RunResult next = run({.input = "30000\n", .disk_image = image, .at_prompt = [&](pid_t program) {
        ASSERT_EQ(stat(report_of(program).c_str(), &held), 0);
    }});
    EXPECT_GT(held.st_blocks * 512, held.st_size + (1 << 20)) << "the killed run held no more than it wrote";
    EXPECT_EQ(said(next), Said("", 0));
    EXPECT_TRUE(read_file(report_left(next)).ends_with("Badanie zakonczone!"));
}

// On XFS, which reserves space for a preallocation's whole range before it
// looks at the blocks the file has: blocks that the old report shares with
// a reflinked copy are no room for the new one, which is refused with the
// old one kept; the same report again fits in the old report's own blocks,
// though the disk could not hold two, and so does a larger one that fits
// once the old one is truncated. The old report is `old_size` bytes, or
// where that is 0, the report for `old_range_value`, written by a run before.
struct XfsCase { const char* name; std::int32_t range_value, old_range_value; std::size_t old_size; bool reflinked; };
using OnXfs = Table<XfsCase>;
INSTANTIATE_TEST_SUITE_P(EndToEnd, OnXfs, ::testing::ValuesIn(std::vector<XfsCase>{
    {"BlocksSharedWithACopyAreNoRoom", 1300000, 0, 200 << 20, true},
    {"SameReportAgainOnAFullDisk", 2000000, 2000000, 0, false},
    {"LargerReportThatFitsOnceTheOldIsTruncated", 2100000, 2000000, 0, false},
}), case_name);

TEST_P(OnXfs, OldReportsBlocksAreRoomUnlessShared)
{
    const XfsCase& c = GetParam();
    if (!machine_root()) {
        return skip_or_fail(no_disk);
    }
    const std::string image = root_ / "xfs.img";
    if (run_tool({"truncate", "-s", "320M", image}) != 0 || run_tool({"mkfs.xfs", "-q", "-m", "reflink=1", image}) != 0) {
        return skip_or_fail("no XFS disk can be made here: mkfs.xfs -q -m reflink=1 failed");
    }
    const std::string input = std::to_string(c.range_value) + "\n", old(c.old_size, 'x');
    ASSERT_TRUE(c.old_size > 0 || run({.input = std::to_string(c.old_range_value) + "\n", .disk_image = image}).exit_status == 0);
    const RunResult result = run({.input = input, .disk_image = image, .at_prompt = [&](pid_t program) {
        if (c.old_size > 0) {
            std::ofstream(report_of(program)) << old;
        }
        ASSERT_TRUE(!c.reflinked ||
                    run_tool({"cp", "--reflink=always", report_of(program), report_of(program).string() + ".copy"}) == 0);
    }});
    if (c.reflinked) {
        // Refused by the free-space check, which says the free space; counted
        // as free, they would pass it, and only the file system's refusal to
        // preallocate the report, which says none, would keep the old one.
        EXPECT_TRUE(result.err.starts_with(cannot_write + "za malo miejsca: potrzeba ") && result.err.find(" B, wolne ") != std::string::npos)
            << result.err;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(report_left(result)) == old);
    } else {
        EXPECT_EQ(said(result), Said("", 0));
        EXPECT_TRUE(read_file(report_left(result)).ends_with("Badanie zakonczone!"));
    }
}

}  // namespace
