// Every line reader's patterns on hostile lines of 64 KiB, the longest message syslog-ng takes
// by default: runs of digits, dots and blanks and of each pattern's own separators and
// keywords, alone, after the line's usual head, and as many starts of what the pattern looks
// for. Each line should cost a reader well under 10 ms; a cost that grows with the square of
// a run shows here first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classification/audit_parser.h"
#include "classification/execve_runs.h"
#include "classification/context_parser.h"
#include "line_bench.h"
#include "parsers/cloud_call_reader.h"
#include "parsers/container_audit_reader.h"
#include "parsers/network_log_reader.h"
#include "parsers/print_log_reader.h"
#include "parsers/single_pattern_readers.h"
#include "parsers/switch_log_reader.h"
#include "parsers/usb_readers.h"
#include "support/diag.h"

namespace {

using namespace zorva;

// The longest message syslog-ng takes by default, and the bound of the families whose real
// lines are short (a line just under it is their dearest).
constexpr size_t kLineSizes[] = {1280, 64 << 10};

// A reader and what its patterns are made of: the head of one of its usual lines, and the
// pieces that its repetitions run over.
// A reader is built for each benchmark, so that its first undecided match prints.
using Read = std::function<void(Message&)>;
struct Family {
    const char* name;
    std::function<Read()> make;
    std::string head;
    std::vector<std::string> units;
};

// head + unit repeated up to the size, unit alone repeated, (head + unit) repeated, and
// head + unit followed by a run of digits.
std::vector<std::pair<std::string, std::string>> hostile_lines(const Family& family, size_t size) {
    std::vector<std::pair<std::string, std::string>> lines;
    auto fill = [size](std::string line, const std::string& unit) {
        while (line.size() + unit.size() < size) line += unit;
        return line;
    };
    const std::string digits_dots_blanks[] = {"0", ".", " ", "0.", "1 "};
    std::vector<std::string> units(std::begin(digits_dots_blanks), std::end(digits_dots_blanks));
    units.insert(units.end(), family.units.begin(), family.units.end());
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string& unit = units[i];
        // the unit's plain ASCII letters name it
        std::string tag = std::to_string(i) + ":";
        for (char c : unit.substr(0, 12)) tag += (c > ' ' && c < 127 && c != '"' && c != '\\') ? c : '_';
        lines.emplace_back("head+" + tag, fill(family.head, unit));
        lines.emplace_back("only+" + tag, fill("", unit));
        lines.emplace_back("starts+" + tag, fill("", family.head + unit));
        lines.emplace_back("digits+" + tag, fill(family.head + unit, "0") + "x");
    }
    return lines;
}

template <class Reader, class... Args>
std::function<Read()> reading(const Args&... args) {
    return [&args...] {
        auto reader = std::make_shared<Reader>(args...);
        return Read([reader](Message& msg) {
            try {
                benchmark::DoNotOptimize(reader->read(msg));
            } catch (const Error&) {
                // a time out of range after a match: the reader's work is done
            }
        });
    };
}

class NoAccounts final : public AccountLookup {
public:
    std::optional<std::string> user_name(std::uint32_t) const override { return "user"; }
    std::optional<std::string> group_name(std::uint32_t) const override { return "group"; }
    std::optional<std::uint32_t> group_id(const std::string&) const override { return 100; }
};

std::vector<Family> families() {
    static const NoAccounts accounts;
    static ExecveRuns runs;  // in memory: a benchmark keeps nothing in the host's state folder
    const std::string nm = "NetworkManager[612]: <info>  [1733990401.4602] dhcp4 (eth1):   ";
    return {
        {"network", reading<NetworkLogReader>(), nm,
         {"[", "(", ")", "'", "1.", "[1.1] dhcp4 (e):   plen 1 (1.", "plen 24 (255.", "address 1.", "gateway 1.",
          "nameserver '", "device (eth0): state change: a -> ", "state is now ", "[1" , "x]"}},
        {"switch", reading<SwitchLogReader>(), "ovs|00042|zorva|INFO|",
         {"|", "a|1|", "|CMD: ", " file [", "]", "INFO|", "k=v,", "x= "}},
        {"usb", reading<UsbEventReader>(), "usb 1-1: ",
         {"usb 1-1: ", "usb 1-1.1", ".1", "-1", " SerialNumber: ", " Product: ", " Manufacturer: ",
          " New USB device found, idVendor=", "USB disconnect", "USB Mass Storage device detected"}},
        {"usb_tagger",
         [] {
             auto tagger = std::make_shared<UsbAttachTagger>();
             return Read([tagger](Message& msg) { benchmark::DoNotOptimize(tagger->tag(msg)); });
         },
         "usb 1-1: ",
         {"usb 1-1: ", "usb 1-1.1", ".1", "-1", " SerialNumber: ", "x SerialNumber: ", " Product: ",
          " Manufacturer: ", " New USB device found, idVendor=", "x, idProduct=", ","}},
        {"cloud", reading<CloudCallReader>(), "Thu Dec 12 08:00:01 2024 [Z0][ReM][D]: Req:4211 UID:0 ",
         {" result x", ": Req:1 UID:0 ", "one.", " result SUCCESS", ":", "Thu Dec 12 08:00:01 2024 "}},
        {"container", reading<ContainerAuditReader>(), "dockerd.audit|1|u|m|start|ok|id=1|",
         {"|", "|id=", "dockerd.audit|", "a|"}},
        {"printing", reading<PrintLogReader>(), "localhost - alice [12/Dec/2024:08:00:01 +0000] \"POST /printers/x HTTP/1.1\" 200 ",
         {"[", "\"", "/", ":", "12/Dec/2024:08:00:01 +0000] ", "x ", "200 "}},
        {"pam", reading<PamLockoutReader>(), "pam_tally2(sshd:auth): user alice (1001) tally 4, deny ",
         {"pam_tally", ": user ", " (", "tally 1, deny ", "x"}},
        {"oom", reading<OomKillReader>(), "[ 1234.5678] Out of memory: Killed process 4242 (firefox) ",
         {"Out of memory: Killed process ", "1 (x) ", " UID:", "(", ")", " UID:1 "}},
        {"digsig", reading<SignatureRefusalReader>(), "DIGSIG: ERROR: signature check failed: path=/usr/bin/x ",
         {"DIGSIG:", "ERROR", ":", " path=", " uid=1 gid=", "x ", " path=x uid=1 gid="}},
        {"audit", reading<AuditRecordReader>(accounts, std::ref(runs)), "type=USER_CMD msg=audit(1733990401.188:1206): pid=1 ",
         {" msg=audit(", " msg=audit(1", ":", "): ", "1.", "\xc3\xa9"}},
        {"context", reading<ContextRecordReader>(), "type=USER_CMD msg=audit(1733990401.188:1206): pid=1 ",
         {" msg=audit(", " msg=audit(1", ":", "): ", "1."}},
    };
}

// Diagnostics printed while a line is read by a new reader: 1 when a pattern could not decide
// it within its limits (printed once a minute), 0 when every pattern decided.
std::atomic<int> g_printed{0};

void read_hostile(benchmark::State& state, const std::function<Read()>& make, const std::string& line) {
    Read read = make();
    set_diagnostic_sink([](std::string_view) { ++g_printed; });
    g_printed = 0;
    MemoryMessage msg = bench::line_message(line);
    for (auto _ : state) read(msg);  // a recognised line's pairs are written again, the same
    state.counters["printed"] = g_printed.load();
    set_diagnostic_sink(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

// Registered at start-up: one benchmark per reader and line.
const bool registered = [] {
    for (const Family& family : families())
        for (size_t size : kLineSizes)
            for (auto& [tag, line] : hostile_lines(family, size))
                benchmark::RegisterBenchmark(("BM_ReaderHostileLine/" + std::string(family.name) + "/" +
                                              std::to_string(size) + "/" + tag)
                                                 .c_str(),
                                             read_hostile, family.make, line)
                    ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
