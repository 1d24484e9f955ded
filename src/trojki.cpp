#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "interruption.hpp"
#include "progress_line.hpp"
#include "report_status.hpp"
#include "report_layout.hpp"
#include "report_writer.hpp"
#include "triple_series.hpp"

namespace {

constexpr std::string_view banner = "\nTrojki pitagorejskie by Ruvelo";
constexpr std::string_view prompt = "\nPodaj zakres liczby N: ";
constexpr std::string_view bad_input_message = "trojki: niepoprawna wartosc N, przyjeto N = 0\n";
constexpr std::string_view unreadable_input_message = "trojki: nie mozna odczytac N: ";

// The report file would take the lowest free descriptor: were 1 or 2 closed,
// the console texts or the error message would end up inside the report.
// Where /dev/null cannot be opened (a root without /dev), an O_PATH
// descriptor of "/" takes the place, on which every read or write fails with
// EBADF. A closed standard input gets that descriptor always, so that it
// remains unreadable, as a closed descriptor is, and is never taken for an
// empty input.
void keep_standard_descriptors_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open(2) returns the lowest free descriptor, which is `fd`.
            if (fd == 0 || open("/dev/null", O_WRONLY) != fd) {
                static_cast<void>(open("/", O_PATH));
            }
        }
    }
}

// Reads N as a 32-bit decimal integer. Input that is not one gives 0, with a
// message. A read that fails gives no value, with a message, since the run
// must not replace the old report with one for a number it never read.
std::optional<std::int32_t> read_range_value()
{
    std::int32_t range_value = 0;
    errno = 0;
    if (std::cin >> range_value) {
        return range_value;
    }
    // std::cin reads through stdin's FILE, which records the read's failure.
    if (std::ferror(stdin) != 0) {
        const std::string reason = std::strerror(errno != 0 ? errno : EIO);
        std::cerr << std::string(unreadable_input_message) + reason + '\n' << std::flush;  // one write
        return std::nullopt;
    }
    std::cerr << bad_input_message;
    return 0;
}

// The loop the whole report runs through, hot and out of line: inlined into
// main, which GCC builds for size, it divided with div and took twice the
// user time (bench/compare.sh 10000000 11 COMMIT, COMMIT the loop inlined;
// the figures in bench/README.md).
[[gnu::hot, gnu::noinline]] bool write_triples(trojki::ReportWriter& writer, std::int32_t range_value)
{
    return trojki::for_each_triple(range_value, [&writer](const trojki::Triple& triple) {
        return writer.write_triple(triple);
    });
}

// Writes the report for `range_value`; returns the line that reports its
// failure, or "" where it was written whole.
std::string write_report(std::ofstream& report, std::int32_t range_value)
{
    const std::uint64_t report_bytes = trojki::report_size(range_value);
    trojki::TerminalProgress progress(report_bytes);
    trojki::Interruption interruption(progress, report_bytes);  // until the report is closed
    trojki::ReportWriter writer(report, &progress, &interruption);
    if (writer.open(trojki::report_path, report_bytes) && writer.write_header(range_value) &&
        write_triples(writer, range_value)) {
        writer.write_trailer();
    }
    writer.close();
    interruption.release();
    progress.erase();  // before any message, which then starts a clean line
    return trojki::failure_line(writer.error());
}

}  // namespace

int main()
{
    keep_standard_descriptors_open();
    // The console is not the report: a reader that has gone away must not end
    // the run before the report is written.
    std::signal(SIGPIPE, SIG_IGN);
    // A report over the file-size limit is refused before it is begun; one
    // that meets it anyway fails with EFBIG, reported as any failure, and
    // releases its space, where the signal would kill the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);

    std::ofstream report;  // bound to the file only once N has been read
    std::cout << banner << prompt;
    const std::optional<std::int32_t> range_value = read_range_value();
    if (!range_value) {
        return EXIT_FAILURE;
    }

    const std::string message = write_report(report, *range_value);
    if (!message.empty()) {
        std::cerr << message << std::flush;  // one write: the line cannot be torn
    }
    return message.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}
