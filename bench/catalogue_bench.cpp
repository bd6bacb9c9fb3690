// Loading a 1,000-event settings tree: time per load, and resident memory the catalogue keeps.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/diag.h"
#include "catalogue/event_catalogue.h"

namespace {

namespace fs = std::filesystem;

// 20 groups of 50 give the 1,000 event files that the counters report.
constexpr int kGroups = 20;
constexpr int kEventsPerGroup = 50;

struct Tree {
    // The folder name carries the process id, so runs at the same time do not share files.
    fs::path base = fs::temp_directory_path() / ("zorva_catalogue_bench_" + std::to_string(::getpid()));
    std::string root = (base / "settings").string();
    std::string user = (base / "user.conf").string();

    // Each group folder holds a file named after the group with its group-params, plus 50 event
    // files. Event numbers run across groups, so group 3, event 4 is event154. Odd groups write
    // "audit" events and even groups write "pam" events.
    Tree() {
        fs::remove_all(base);
        std::string user_json = "{";
        for (int g = 0; g < kGroups; ++g) {
            std::string group = "group" + std::to_string(g);
            fs::create_directories(fs::path(root) / group);
            std::ofstream(fs::path(root) / group / group)
                << R"({"group-params": {"name_en": "Group )" << g << R"(", "name_ru": "Группа )" << g << "\"}}";
            for (int e = 0; e < kEventsPerGroup; ++e) {
                std::string name = "event" + std::to_string(g * kEventsPerGroup + e) + ".json";
                std::ofstream(fs::path(root) / group / name) << R"({
  "message-type": ")" << (g % 2 ? "audit" : "pam") << R"(",
  "message-group-values": [")" << "TYPE_" << e << R"(", "ALT_)" << e << R"("],
  "message-params": {"message_id": ")" << g * kEventsPerGroup + e << R"(", "title": "Event title", "text": "Event text"},
  "extend-message-params": {"pid": {"key": ".auditd.pid"}, "exe": {"key": ".auditd.exe", "need-decode": "1"}},
  "message-syslog-facility": "auth", "message-syslog-priority": "notice",
  "get-username-from-id": {"key": ".auditd.auid"},
  "filter-values": {".auditd.res": ["success", "yes"], ".auditd.syscall": ["open", "openat"]},
  "filter-regular-expressions": {"MESSAGE": "(?P<user>\\w+) from (?P<host>[\\w.-]+) port \\d+", ".auditd.exe": "/usr/s?bin/\\S+"},
  "exclude-regular-expressions": {".auditd.acct": "(?:root|daemon)$"}
})";
                // Every tenth event of a group (e = 0, 10, …, 40) gets a priority override in the
                // user file, 100 in all. A comma goes before every entry but the first, which is
                // detected by the text still being just "{".
                if (e % 10 == 0)
                    user_json += (user_json.size() > 1 ? "," : "") + ("\"" + name + "\": {\"message-syslog-priority\": \"warning\"}");
            }
        }
        std::ofstream(user) << user_json << "}";
    }
    ~Tree() { fs::remove_all(base); }
};

// Function-local static: the tree is written on the first call, shared by both benchmarks, and
// removed at program exit.
const Tree& tree() {
    static Tree t;
    return t;
}

// The second field of statm is resident pages. Multiplying by the page size in kB turns pages into
// kB: with 4096-byte pages, 10 pages give 40 kB.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void quiet(std::string_view) {}

void BM_CatalogueLoad1000Events(benchmark::State& state) {
    const Tree& t = tree();
    zorva::set_diagnostic_sink(quiet);
    // memory the first catalogue of the process keeps, before any later loads reuse freed pages
    long before = resident_kb();
    auto kept = std::make_unique<zorva::EventCatalogue>(t.root, t.user);
    long after = resident_kb();
    // Sums the lists over every message type and group value. This counts registrations, which may
    // differ from the number of files.
    size_t events = 0;
    for (auto& [type, groups] : kept->message_types().entries())
        for (auto& [value, list] : groups.entries()) events += list.size();

    for (auto _ : state) {
        // Each iteration loads the whole tree from disk and drops it; the lookup result is passed
        // to DoNotOptimize so the load cannot be optimised away.
        zorva::EventCatalogue c(t.root, t.user);
        benchmark::DoNotOptimize(c.get_event_groups("audit"));
    }
    state.counters["event_files"] = kGroups * kEventsPerGroup;
    state.counters["registrations"] = static_cast<double>(events);
    state.counters["rss_delta_kB"] = static_cast<double>(after - before);
    // The rate is 1,000 times the iteration count, divided by elapsed time, giving files per
    // second.
    state.counters["files_per_s"] = benchmark::Counter(kGroups * kEventsPerGroup, benchmark::Counter::kIsIterationInvariantRate);
    zorva::set_diagnostic_sink(nullptr);
}
BENCHMARK(BM_CatalogueLoad1000Events)->Unit(benchmark::kMillisecond);

void BM_CatalogueLookUp(benchmark::State& state) {
    const Tree& t = tree();
    zorva::set_diagnostic_sink(quiet);
    // The catalogue is built once outside the loop, so only the group lookup and the find for
    // "TYPE_7" are timed.
    zorva::EventCatalogue c(t.root, t.user);
    for (auto _ : state) {
        auto* groups = c.get_event_groups("audit");
        benchmark::DoNotOptimize(groups->find("TYPE_7"));
    }
    zorva::set_diagnostic_sink(nullptr);
}
BENCHMARK(BM_CatalogueLookUp);

}  // namespace
