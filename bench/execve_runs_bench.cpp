// The reassembly of program runs written over several EXECVE records, per record read, paired
// in one run with the reassembly as it was before (execve_runs_before.cpp): runs interleaved
// by the kernel, and many runs held at once (the cost of finding a record's run).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "classification/execve_runs.h"
#include "execve_runs_before.h"

namespace {

using namespace zorva;

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

// One run's EXECVE records as the kernel writes them: each argument in hexadecimal parts of
// 7,500 digits (every argument holds a blank), each part in a record of its own.
std::vector<std::string> kernel_run(int serial, int args, std::size_t bytes) {
    std::string id = "type=EXECVE msg=audit(1797208137.600:" + std::to_string(serial) + "): ";
    std::vector<std::string> records;
    std::string record = id + "argc=" + std::to_string(args + 1) + " a0=\"/bin/true\"";
    for (int i = 1; i <= args; ++i) {
        std::string hex = hex_of(std::string(bytes - 1, 'a' + i % 26) + " ");
        record += " a" + std::to_string(i) + "_len=" + std::to_string(hex.size());
        for (std::size_t at = 0, part = 0; at < hex.size(); at += 7500, ++part) {
            records.push_back(record);
            record = id + " a" + std::to_string(i) + "[" + std::to_string(part) + "]=" + hex.substr(at, 7500);
        }
    }
    records.push_back(record);
    return records;
}

// `runs` runs read together: record k of every run, then record k + 1 of every run, with
// `others` records of other events after each.
std::vector<std::string> interleaved(int runs, int args, std::size_t bytes, int others) {
    std::vector<std::vector<std::string>> all;
    for (int r = 0; r < runs; ++r) all.push_back(kernel_run(1000 + r, args, bytes));
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < all[0].size(); ++k)
        for (const auto& run : all) {
            lines.push_back(run[k]);
            for (int o = 0; o < others; ++o)
                lines.push_back("type=PROCTITLE msg=audit(1797208137.700:" + std::to_string(lines.size()) +
                                "): proctitle=6C73");
        }
    return lines;
}

template <class Runs>
void read_all(benchmark::State& state, const std::vector<std::string>& lines) {
    std::size_t whole = 0, reports = 0;
    for (auto _ : state) {
        Runs runs;
        for (const std::string& line : lines) {
            auto outcome = runs.take(line);
            if (outcome.kind == decltype(outcome)::Report) {
                ++reports;
                whole += outcome.report.complete;
            }
            while (auto given_up = runs.take_given_up()) ++reports;
        }
        benchmark::DoNotOptimize(whole);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
    // Per pass: the runs reported, and those of them whole.
    state.counters["runs"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
    state.counters["whole"] = benchmark::Counter(static_cast<double>(whole), benchmark::Counter::kAvgIterations);
}

// 32 concurrent runs of 15 arguments of 8,000 bytes, 10 records of other events after each.
const std::vector<std::string>& thirty_two() {
    static const auto lines = interleaved(32, 15, 8000, 10);
    return lines;
}

void BM_ExecveInterleavedBefore(benchmark::State& state) { read_all<before::ExecveRuns>(state, thirty_two()); }
void BM_ExecveInterleavedNow(benchmark::State& state) { read_all<ExecveRuns>(state, thirty_two()); }
BENCHMARK(BM_ExecveInterleavedBefore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecveInterleavedNow)->Unit(benchmark::kMillisecond);

// N runs held at once (two records each, one argument of 8,000 bytes): the cost per record as
// N grows.
const std::vector<std::string>& held_at_once(int runs) {
    static std::vector<std::vector<std::string>> cache(1 << 13);
    auto& lines = cache[static_cast<std::size_t>(runs)];
    if (lines.empty()) lines = interleaved(runs, 1, 3000, 1);
    return lines;
}

void BM_ExecveHeldAtOnceBefore(benchmark::State& state) {
    read_all<before::ExecveRuns>(state, held_at_once(static_cast<int>(state.range(0))));
}
void BM_ExecveHeldAtOnceNow(benchmark::State& state) {
    read_all<ExecveRuns>(state, held_at_once(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ExecveHeldAtOnceBefore)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecveHeldAtOnceNow)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
