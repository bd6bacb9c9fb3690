// The reassembly of program runs written over several EXECVE records, per record read, paired
// in one run with the reassembly as it was before (execve_runs_before.cpp): runs interleaved
// by the kernel, and many runs held at once (the cost of finding a record's run).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "classification/execve_runs.h"
#include "execve_runs_before.h"
#include "parsers/audit_record_source.h"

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

// The common path: what the reassembly costs each record of an ordinary host's audit log, as
// the audit parser hands records to it (EXECVE and SYSCALL records always; the others only
// while a run is held). The records of Debian 12's auditd (ENRICHED): a SYSCALL record with
// no login (auid unset: its uid found after it), a one-record EXECVE, CWD, PATH, PROCTITLE and
// a PAM record, one event after another. Argument 1: with a run of several records that came
// out just before (kept in case syslog-ng reads it again) or none.
std::vector<std::string> ordinary_records(int events) {
    std::vector<std::string> lines;
    for (int e = 0; e < events; ++e) {
        std::string id = "msg=audit(1797176629.857:" + std::to_string(1000 + e) + "): ";
        lines.push_back("type=SYSCALL " + id +
                        "arch=c000003e syscall=59 success=yes exit=0 a0=7ffdbbf0f9b4 a1=7ffdbbf0dc78 a2=7ffdbbf0dc98 "
                        "a3=ef3adda2f58a3cff items=2 ppid=17579 pid=17583 auid=4294967295 uid=65534 gid=65534 "
                        "euid=65534 suid=65534 fsuid=65534 egid=65534 sgid=65534 fsgid=65534 tty=(none) "
                        "ses=4294967295 comm=\"echo\" exe=\"/usr/bin/echo\" key=\"exec\"\x1d"
                        "ARCH=x86_64 SYSCALL=execve AUID=\"unset\" UID=\"nobody\" GID=\"nogroup\" EUID=\"nobody\"");
        lines.push_back("type=EXECVE " + id + "argc=3 a0=\"echo\" a1=\"hello\" a2=\"world\"");
        lines.push_back("type=CWD " + id + "cwd=\"/root\"");
        lines.push_back("type=PATH " + id +
                        "item=0 name=\"/usr/bin/echo\" inode=1234 dev=fe:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 "
                        "nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\x1dOUID=\"root\" OGID=\"root\"");
        lines.push_back("type=PROCTITLE " + id + "proctitle=6563686F0068656C6C6F00776F726C64");
        lines.push_back("type=USER_AUTH " + id +
                        "pid=17543 uid=0 auid=1000 ses=4 msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" "
                        "exe=\"/usr/bin/su\" hostname=? addr=? terminal=/dev/pts/0 res=success'");
    }
    return lines;
}

template <class Runs>
void ordinary_host(benchmark::State& state, Runs& runs, bool syscall_taken) {
    static const auto lines = ordinary_records(1000);
    if (state.range(0)) {
        // A run of two records that came out: kept for the records after it (all of this
        // benchmark's, now; before, runs were not kept).
        for (const std::string& line : interleaved(1, 1, 3000, 0)) runs.take(line);
    }
    std::size_t taken = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            std::string_view type = leading_record_type(line).value_or(std::string_view());
            if (type != "EXECVE" && !(syscall_taken && type == "SYSCALL") && runs.idle()) continue;
            auto outcome = runs.take(line);
            taken += outcome.kind != decltype(outcome)::Ordinary;
        }
    }
    benchmark::DoNotOptimize(taken);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_ExecveOrdinaryHostBefore(benchmark::State& state) {
    before::ExecveRuns runs;
    ordinary_host(state, runs, false);
}
void BM_ExecveOrdinaryHostNow(benchmark::State& state) {
    ExecveRuns runs("", kHeldBytesLimit, 0, std::uint64_t{1} << 60);
    ordinary_host(state, runs, true);
}
BENCHMARK(BM_ExecveOrdinaryHostBefore)->Arg(0)->Arg(1);
BENCHMARK(BM_ExecveOrdinaryHostNow)->Arg(0)->Arg(1);

}  // namespace
