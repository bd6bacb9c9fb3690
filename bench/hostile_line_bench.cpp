// Cost of the audit reader on a long line: ill-formed UTF-8 bytes spread through it against a
// valid line of the same length. The two should be of the same order, and ten times the
// ill-formed bytes should cost about ten times the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "classification/audit_parser.h"
#include "line_bench.h"
#include "parsers/network_log_reader.h"
#include "parsers/switch_log_reader.h"

namespace {

using namespace zorva;

// An audit record of `size` bytes whose tail holds `bad` ill-formed bytes, spaced evenly.
std::string audit_line(size_t size, size_t bad) {
    std::string line = "type=USER_CMD msg=audit(1733990401.188:1206): pid=2101 uid=0 cmd=";
    size_t tail = size - line.size();
    size_t step = bad ? std::max<size_t>(tail / bad, 1) : tail + 1;
    for (size_t i = 0; i < tail; ++i) line += (i % step == step - 1) ? '\xff' : 'x';
    return line;
}

void read_line(benchmark::State& state, size_t bad) {
    static ExecveRuns runs;  // in memory: nothing kept in the host's state folder
    AuditRecordReader reader(system_account_lookup(), runs);
    MemoryMessage msg{{"MESSAGE", audit_line(static_cast<size_t>(state.range(0)), bad)}};
    for (auto _ : state) benchmark::DoNotOptimize(reader.read(msg));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AuditLineValid(benchmark::State& state) { read_line(state, 0); }
BENCHMARK(BM_AuditLineValid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// One byte in eight ill-formed, and one in eighty: the cost follows the length, not their number.
void BM_AuditLineIllFormed(benchmark::State& state) { read_line(state, static_cast<size_t>(state.range(1))); }
BENCHMARK(BM_AuditLineIllFormed)
    ->Args({1 << 20, (1 << 20) / 80})
    ->Args({1 << 20, (1 << 20) / 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Nothing but ill-formed bytes after the stamp, at 128 KB and ten times that.
void BM_AuditLineOnlyIllFormed(benchmark::State& state) { read_line(state, static_cast<size_t>(state.range(0)) - 80); }
BENCHMARK(BM_AuditLineOnlyIllFormed)->Arg(128 << 10)->Arg(1280 << 10)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
// A DHCP line whose seconds are a run of `size` digits, of a kind other than the one each
// pattern looks for: every pattern gives up on it. Four times the digits should cost about
// four times the time, not sixteen.
void BM_NetworkDhcpLongSeconds(benchmark::State& state) {
    std::string line = "NetworkManager[612]: <info>  [" + std::string(static_cast<size_t>(state.range(0)), '1') +
                       ".4602] dhcp4 (eth1):   lease time 3600";
    bench::read_line(state, NetworkLogReader(), line);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NetworkDhcpLongSeconds)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
// A switch command of `size` bytes of distinct key=value items: four times the items should
// cost about four times the time.
void BM_SwitchManyCommandItems(benchmark::State& state) {
    std::string items;
    for (size_t i = 0; items.size() < static_cast<size_t>(state.range(0)); ++i)
        items += "k" + std::to_string(i) + "=v,x" + std::to_string(i) + "= ";
    bench::read_line(state, SwitchLogReader(), "ovs|00042|zorva|INFO|OVS configuration changed|CMD: " + items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SwitchManyCommandItems)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
}  // namespace
