// Bytes per second of the report writer, beside the plain way (every text and
// value inserted with << into a default std::ofstream) and beside the same
// bytes written in 1 MiB blocks, which no formatting can beat.
//
//   build/dev/bench/trojki_bench [--benchmark_filter=...]
//
// The report goes to $TROJKI_BENCH_FILE, by default /dev/shm/trojki-bench.txt
// (tmpfs, so that the disk does not set the pace).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "plain_report.hpp"
#include "report_writer.hpp"
#include "triple_series.hpp"

namespace {

std::string bench_file()
{
    const char* path = std::getenv("TROJKI_BENCH_FILE");
    return path != nullptr ? path : "/dev/shm/trojki-bench.txt";
}

void write_with_report_writer(std::int32_t range_value, const std::string& path)
{
    std::ofstream stream;
    trojki::ReportWriter writer(stream);
    if (writer.open(path.c_str(), trojki::report_size(range_value)) && writer.write_header(range_value) &&
        trojki::for_each_triple(range_value, [&writer](const trojki::Triple& triple) {
            return writer.write_triple(triple);
        })) {
        writer.write_trailer();
    }
    writer.close();
}

void write_plainly(std::int32_t range_value, const std::string& path)
{
    trojki::bench::write_plain_report(range_value, path.c_str());
}

std::int64_t file_size(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return static_cast<std::int64_t>(file.tellg());
}

template <void (*write_report)(std::int32_t, const std::string&)>
void report(benchmark::State& state)
{
    const auto range_value = static_cast<std::int32_t>(state.range(0));
    const std::string path = bench_file();
    for (auto _ : state) {
        write_report(range_value, path);
    }
    state.SetBytesProcessed(state.iterations() * file_size(path));
}

// The same bytes, already made, handed over 1 MiB at a time.
void one_mebibyte_blocks(benchmark::State& state)
{
    const std::string path = bench_file();
    write_with_report_writer(static_cast<std::int32_t>(state.range(0)), path);
    std::string bytes;
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    constexpr std::size_t block = std::size_t{1} << 20;
    for (auto _ : state) {
        std::ofstream out;
        out.rdbuf()->pubsetbuf(nullptr, 0);
        out.open(path, std::ios::out | std::ios::trunc);
        for (std::size_t at = 0; at < bytes.size(); at += block) {
            out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(block, bytes.size() - at)));
        }
        out.close();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The size of the largest report, known before a byte of it is written.
void report_size(benchmark::State& state)
{
    auto range_value = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(range_value);
        benchmark::DoNotOptimize(trojki::report_size(range_value));
    }
}

constexpr std::int64_t range_value = 1'000'000;
BENCHMARK(report_size)->Arg(std::numeric_limits<std::int32_t>::max());
BENCHMARK(report<write_with_report_writer>)->Name("report_writer")->Arg(range_value)->Unit(benchmark::kMillisecond);
BENCHMARK(report<write_plainly>)->Name("plain_insertion")->Arg(range_value)->Unit(benchmark::kMillisecond);
BENCHMARK(one_mebibyte_blocks)->Name("one_mebibyte_blocks")->Arg(range_value)->Unit(benchmark::kMillisecond);

}  // namespace
