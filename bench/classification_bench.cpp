// Cost of classifying one audit record with the audit parser against a catalogue of 100 audit
// events in 25 groups of ".auditd.type": a record that becomes an event, and one whose group
// has candidates but none passes. "allocs" is the heap allocations per record once warm.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "classification/audit_parser.h"

namespace {

using namespace zorva;
namespace fs = std::filesystem;

// Program runs in several records kept in memory: a benchmark keeps nothing in the host's
// state folder.
ExecveRuns& memory_runs() {
    static ExecveRuns runs;
    return runs;
}

const char* const kTypes[] = {"USER_AUTH", "USER_ACCT", "CRED_ACQ", "LOGIN", "USER_START", "USER_END",
                              "USER_LOGIN", "USER_LOGOUT", "USER_CMD", "SYSCALL", "EXECVE", "ADD_USER",
                              "ADD_GROUP", "USER_MGMT", "GRP_MGMT", "DEL_USER", "DEL_GROUP", "USER_CHAUTHTOK",
                              "CRED_DISP", "CRED_REFR", "SERVICE_START", "SERVICE_STOP", "AVC", "ANOM_ABEND",
                              "USER_ERR"};

// The tree is written once and the catalogue kept for the whole run.
const EventCatalogue& bench_catalogue() {
    static const std::unique_ptr<EventCatalogue> catalogue = [] {
        char tmpl[] = "/tmp/zorva-classification-bench-XXXXXX";
        fs::path root = mkdtemp(tmpl);
        fs::path group = root / "tree" / "audit";
        fs::create_directories(group);
        std::ofstream(group / "audit") << R"({"group-params": {"name_en": "Audit", "name_ru": "Audit"}})";
        std::ofstream(root / "user.conf") << "{}";
        int n = 0;
        for (const char* type : kTypes) {
            const char* variants[] = {"ssh", "/dev/tty1", "cron", "/dev/pts/1"};
            for (const char* terminal : variants) {
                std::ofstream(group / ("event-" + std::to_string(n++))) << R"({"message-type": "audit",
                    "message-group-values": [")" << type << R"("],
                    "message-syslog-facility": "authpriv", "message-syslog-priority": "notice",
                    "filter-values": {".auditd.msg.res": ["success"], ".auditd.msg.terminal": ")" << terminal << R"("},
                    "filter-regular-expressions": {".auditd.msg.exe": "/usr/s?bin/"},
                    "exclude-values": {".auditd.msg.id": ["0", "4294967295"]},
                    "exclude-regular-expressions": {".auditd.msg.hostname": "127\\."},
                    "message-params": {"message_id": "event-)" << n << R"("}})";
            }
        }
        auto built = std::make_unique<EventCatalogue>((root / "tree").string(), (root / "user.conf").string());
        fs::remove_all(root);
        return built;
    }();
    return *catalogue;
}

MemoryMessage login_record(const char* res, int second = 1733990401) {
    std::string line = "type=USER_LOGIN msg=audit(" + std::to_string(second) +
                       ".188:1206): pid=2101 uid=0 auid=1000 ses=7 subj=unconfined msg='op=login id=1000 "
                       "exe=\"/usr/sbin/sshd\" hostname=192.0.2.10 addr=192.0.2.10 terminal=/dev/pts/1 res=" +
                       res + "'";
    return MemoryMessage{{"MESSAGE", line},
                         {".auditd.type", "USER_LOGIN"},
                         {".auditd.pid", "2101"},
                         {".auditd.uid", "0"},
                         {".auditd.auid", "1000"},
                         {".auditd.ses", "7"},
                         {".auditd.msg.op", "login"},
                         {".auditd.msg.id", "1000"},
                         {".auditd.msg.exe", "/usr/sbin/sshd"},
                         {".auditd.msg.hostname", "192.0.2.10"},
                         {".auditd.msg.addr", "192.0.2.10"},
                         {".auditd.msg.terminal", "/dev/pts/1"},
                         {".auditd.msg.res", res}};
}

void classify(benchmark::State& state, const char* res, bool expected) {
    const SyscallTable syscalls = {{"59", "execve"}};
    AuditParser parser({"audit", ".auditd.type"}, bench_catalogue(), syscalls, system_account_lookup(), memory_runs());
    MemoryMessage msg = login_record(res);
    if (parser.parse(msg) != expected) state.SkipWithError("unexpected classification");
    std::uint64_t before = zorva::bench::allocations();
    for (auto _ : state) {
        bool found = parser.parse(msg);
        benchmark::DoNotOptimize(found);
    }
    // Heap allocations per record once warm: the target is none.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(zorva::bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// One of the four candidates of its group passes and is prepared.
void BM_AuditRecordMatching(benchmark::State& state) { classify(state, "success", true); }
BENCHMARK(BM_AuditRecordMatching);

// All four candidates of the group are tested and fail.
void BM_AuditRecordNotMatching(benchmark::State& state) { classify(state, "failed", false); }
BENCHMARK(BM_AuditRecordNotMatching);

// Matching records from six seconds in turn, as a busy host's records arrive: each second's
// local time is formatted once, not at every change of second.
void BM_AuditRecordSixSeconds(benchmark::State& state) {
    const SyscallTable syscalls = {{"59", "execve"}};
    AuditParser parser({"audit", ".auditd.type"}, bench_catalogue(), syscalls, system_account_lookup(), memory_runs());
    std::vector<MemoryMessage> records;
    for (int i = 0; i < 6; ++i) records.push_back(login_record("success", 1733990401 + i));
    for (auto& msg : records)
        if (!parser.parse(msg)) state.SkipWithError("unexpected classification");
    size_t next = 0;
    for (auto _ : state) {
        bool found = parser.parse(records[next]);
        next = next == 5 ? 0 : next + 1;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_AuditRecordSixSeconds);

// The audit reader alone on an EXECVE record: the time pairs and the joined arguments.
void BM_AuditExecveArguments(benchmark::State& state) {
    AuditRecordReader reader(system_account_lookup(), memory_runs());
    MemoryMessage msg{{"MESSAGE", "type=EXECVE msg=audit(1733990521.300:1221): argc=5 a0=\"tar\" a1=\"-czf\" "
                                  "a2=\"/var/backups/home.tar.gz\" a3=\"--exclude=*.cache\" a4=\"/home\""},
                      {".auditd.type", "EXECVE"},
                      {".auditd.argc", "5"},
                      {".auditd.a0", "tar"},
                      {".auditd.a1", "-czf"},
                      {".auditd.a2", "/var/backups/home.tar.gz"},
                      {".auditd.a3", "--exclude=*.cache"},
                      {".auditd.a4", "/home"}};
    reader.read(msg);
    if (msg.get(".auditd.cmdargs") != "-czf /var/backups/home.tar.gz --exclude=*.cache /home")
        state.SkipWithError("unexpected arguments");
    std::uint64_t before = zorva::bench::allocations();
    for (auto _ : state) benchmark::DoNotOptimize(reader.read(msg));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(zorva::bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AuditExecveArguments);

// The matching record with the core's own caches emptied before each: in the daemon every
// record meets its group's candidates cold, which a loop over one record never shows. Only
// the classification is timed.
void BM_AuditRecordCold(benchmark::State& state) {
    const SyscallTable syscalls = {{"59", "execve"}};
    AuditParser parser({"audit", ".auditd.type"}, bench_catalogue(), syscalls, system_account_lookup(), memory_runs());
    MemoryMessage msg = login_record("success");
    if (!parser.parse(msg)) state.SkipWithError("unexpected classification");
    // Larger than the core's first and second level caches together.
    std::vector<char> other(8 << 20);
    for (auto _ : state) {
        for (size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
        benchmark::ClobberMemory();
        auto start = std::chrono::steady_clock::now();
        bool found = parser.parse(msg);
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(found);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_AuditRecordCold)->UseManualTime()->Iterations(3000);

}  // namespace
