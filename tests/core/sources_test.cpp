// The resource monitors: figures, the over-limit rule, the polling loops, the quota report
// and its command, the exit request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sources/exit_signal.h"
#include "sources/quota_report.h"
#include "sources/resource_monitor.h"
#include "support/diag.h"
#include "system/command.h"
#include "scratch_test.h"
#include "test_support.h"
#include "text/py_float.h"

using namespace zorva;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Lines are stored without their final newline, so the expectations below compare whole messages
// as plain strings.
class Sources : public test::ScratchTest {
protected:
    Sources() : ScratchTest("zorva-sources", false) {}
};

// Records the alerts; the trigger process "runs" in the passes listed.
class FakeHost : public AlertHost {
public:
    // When fail_at equals the number of alerts already recorded, this call throws once and resets
    // fail_at, and its alert is not recorded; with fail_at 1 the first alert passes and the second
    // throws.
    void post(const AlertPairs& pairs) override {
        if (fail_at == static_cast<int>(posts.size())) {
            fail_at = -1;
            throw Error(PyError::message("KeyError", "message-params"));
        }
        posts.push_back(pairs);
        pass_of_post.push_back(pass);
    }
    // Every lookup is counted and must ask for "trig"; the answer depends only on whether the pass
    // set by the driver is in running_in.
    bool process_running(const std::string& name) override {
        ++lookups;
        EXPECT_EQ(name, "trig");
        return running_in.count(pass) > 0;
    }
    std::vector<AlertPairs> posts;
    // Parallel to posts: the value of pass at the moment each alert was recorded.
    std::vector<int> pass_of_post;
    std::set<int> running_in;
    int pass = 0;
    int lookups = 0;
    // -1 never equals a size, so by default no post fails.
    int fail_at = -1;
};

}  // namespace

TEST(MemoryFigures, FromTheKernelReport) {
    // MemTotal 1000 kB and MemAvailable 250 kB give 250 × 1024 = 256000 bytes available and (1000
    // − 250) / 1000 = 75 per cent used; MemFree's 1 kB enters neither figure.
    MemoryFigures f = parse_memory_figures("MemTotal:        1000 kB\nMemFree:  1 kB\nMemAvailable:     250 kB\n");
    EXPECT_EQ(f.available_bytes, 250 * 1024);
    EXPECT_DOUBLE_EQ(f.percent_used, 75.0);
    // Each of these must fail with ValueError: an empty report, either field missing, a zero
    // total, a value that is not a number, and a unit other than kB.
    for (const char* bad : {"", "MemTotal: 1000 kB\n", "MemAvailable: 5 kB\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n",
                            "MemTotal: x kB\nMemAvailable: 5 kB\n", "MemTotal: 10 MB\nMemAvailable: 5 kB\n"}) {
        try {
            parse_memory_figures(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.value().type, "ValueError");
        }
    }
}

TEST_F(Sources, MissingMemoryReportAndDirectoryAreOsErrors) {
    EXPECT_THROW(read_memory_figures((dir_ / "none").string()), Error);
    try {
        // A missing directory must give an OSError with errno 2 and without the path in its text.
        measure_disk((dir_ / "none").string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "FileNotFoundError(2, 'No such file or directory')");
    }
    // Never a shorter path than the one configured.
    EXPECT_THROW(measure_disk(dir_.string() + std::string("\0/x", 3)), Error);
    // The real figures depend on the machine, so only their range is checked.
    DiskFigures d = measure_disk(dir_.string());
    EXPECT_GE(d.percent_used, 0.0);
    EXPECT_LE(d.percent_used, 100.0);
}

// The transition table of one pass.
TEST(OverLimitRule, TransitionsOfOnePass) {
    // Inputs are the reached flag, whether this pass is over, whether a trigger is named and
    // whether it runs; outputs are the reason and both flags afterwards. Read from the rows: a
    // pass within the limit alerts nothing and clears reached; a first excess alerts Trigger if
    // the armed trigger runs, disarming it, and Crossing otherwise; a continuing excess alerts
    // only for a running armed trigger.
    struct Case {
        bool reached;
        bool over;
        bool armed;
        bool running;
        AlertReason reason;
        bool reached_after;
        bool armed_after;
    } cases[] = {
        {false, false, true, true, AlertReason::None, false, true},
        {true, false, true, true, AlertReason::None, false, true},
        {false, true, false, false, AlertReason::Crossing, true, false},
        {false, true, true, false, AlertReason::Crossing, true, true},
        {false, true, true, true, AlertReason::Trigger, true, false},
        {true, true, true, false, AlertReason::None, true, true},
        {true, true, true, true, AlertReason::Trigger, true, false},
        {true, true, false, true, AlertReason::None, true, false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        if (c.running) host.running_in.insert(0);
        // An empty name stands for a disarmed trigger.
        AlertState s{c.reached, c.armed ? "trig" : ""};
        // decide_alert only picks the reason and settle_alert applies it, so both must see the
        // same over flag, in this order.
        AlertReason r = decide_alert(s, c.over, host);
        EXPECT_EQ(r, c.reason);
        settle_alert(s, c.over, r);
        EXPECT_EQ(s.threshold_reached, c.reached_after);
        EXPECT_EQ(!s.trigger_process.empty(), c.armed_after);
        // The process table is consulted only for an armed trigger during an excess.
        EXPECT_EQ(host.lookups, c.over && c.armed ? 1 : 0);
    }
}

namespace {

// Runs the memory monitor over one figure per pass; the exit comes after the last pass.
std::vector<int> memory_alert_passes(const std::vector<MemoryFigures>& passes, const MemoryLimits& limits,
                                     FakeHost& host, const std::string& trigger = "trig") {
    // Returns the pass index of each alert. The callback stamps host.pass before handing out
    // figure i and requests the exit while the last figure is handed out, so that pass is still
    // evaluated before the loop stops; period 0 means no wait between passes.
    ExitSignal exit;
    KeptRun<AlertState> kept;
    size_t i = 0;
    run_memory_monitor(limits, PollingPlan{0, trigger}, exit, host, kept, [&] {
        host.pass = static_cast<int>(i);
        if (i + 1 == passes.size()) exit.request();
        return passes[i++];
    });
    // The monitor must stop right after the pass that requested the exit, having taken every
    // figure.
    EXPECT_EQ(i, passes.size());
    return host.pass_of_post;
}

MemoryFigures mem(std::int64_t available, double percent) { return {available, percent}; }

}  // namespace

TEST(MemoryMonitor, EqualityCountsAsOverAndEachCrossingAlertsOnce) {
    // Over means at most 1000 bytes available or at least 90 per cent used: exactly 1000 bytes
    // alerts, exactly 90.0 alerts, 1001 bytes with 89.9 does not.
    MemoryLimits limits{1000, 90.0};
    struct Case {
        std::vector<MemoryFigures> passes;
        std::vector<int> alerts;
    } cases[] = {
        {{mem(1000, 10)}, {0}},                                          // bytes equal to the limit
        {{mem(1001, 90.0)}, {0}},                                        // percent equal to the limit
        {{mem(1001, 89.9)}, {}},                                         // within both
        {{mem(5, 99), mem(5, 99), mem(5, 99), mem(5, 99)}, {0}},         // one alert per crossing
        {{mem(5, 99), mem(5000, 1), mem(5, 99), mem(5, 99)}, {0, 2}},    // re-armed by one pass within
        {{mem(5000, 1), mem(5000, 1), mem(5, 99)}, {2}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // Without a trigger name no process is looked up, and memory alerts carry no pairs of
        // their own.
        EXPECT_EQ(memory_alert_passes(c.passes, limits, host, ""), c.alerts);
        EXPECT_EQ(host.lookups, 0);
        for (const auto& p : host.posts) EXPECT_TRUE(p.empty());
    }
    // Defaults: 200 MiB available or 90 per cent in use.
    FakeHost host;
    // 200 MiB is 209715200 bytes: pass 0 sits exactly on it and alerts, pass 1 is within both
    // limits and re-arms, pass 2 reaches 90 per cent and alerts again.
    EXPECT_EQ(memory_alert_passes({mem(209715200, 0), mem(209715201, 89.99), mem(209715201, 90)}, MemoryLimits{}, host, ""),
              (std::vector<int>{0, 2}));
}

TEST(MemoryMonitor, TriggerAddsOneAlertPerRun) {
    MemoryLimits limits{1000, 90};
    // Traced for the last case: pass 0 crosses with the trigger stopped, pass 1 sees it run and
    // alerts once more, pass 3 falls within and clears the crossing, pass 4 crosses again and
    // alerts, and pass 5 finds the trigger running but already spent.
    const auto over = mem(5, 99), within = mem(5000, 1);
    struct Case {
        std::vector<MemoryFigures> passes;
        std::set<int> running;
        std::vector<int> alerts;
    } cases[] = {
        // over before the trigger starts: the crossing, then the first pass that sees it run
        {{over, over, over, over, over}, {2, 3, 4}, {0, 2}},
        // running at the crossing: one alert for that pass
        {{over, over, over}, {0, 1, 2}, {0}},
        // running while within: nothing, and the trigger stays armed for the excess
        {{within, within, over, over}, {0, 1, 2, 3}, {2}},
        // stopped and started again: no second trigger alert in this run
        {{over, over, over, within, over, over}, {1, 4, 5}, {0, 1, 4}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.running_in = c.running;
        // The trigger is named "trig", the default of memory_alert_passes.
        EXPECT_EQ(memory_alert_passes(c.passes, limits, host), c.alerts);
    }
}

TEST(MemoryMonitor, ErrorOfTheMeasurementEndsTheRun) {
    ExitSignal exit;
    FakeHost host;
    KeptRun<AlertState> kept;
    // An error thrown by the measurement propagates out of run_memory_monitor.
    EXPECT_THROW(run_memory_monitor(MemoryLimits{}, PollingPlan{0, ""}, exit, host, kept,
                                    []() -> MemoryFigures { throw Error(PyError::message("ValueError", "x")); }),
                 Error);
}

TEST(ExitSignal, EndsASleepAtOnceAndRefusesNegativePeriods) {
    ExitSignal exit;
    // Nothing requested yet, so a zero wait returns false at once.
    EXPECT_FALSE(exit.wait_for(0));
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(50));
        exit.request();
    });
    // The request from the other thread after about 50 ms ends the hour-long wait; the 30 s bound
    // leaves room for a slow machine.
    EXPECT_TRUE(exit.wait_for(3600));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(exit.wait_for(3600));  // stays requested
    // A signal never requested, so only the period itself is under test: -1 and NaN both raise
    // ValueError.
    ExitSignal other;
    for (double bad : {-1.0, std::nan("")}) {
        try {
            other.wait_for(bad);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.value().type, "ValueError");
        }
    }
}

namespace {

// Directory entries held in memory, shared by several monitors.
class MemoryEntries : public DirectoryEntries {
public:
    // Each entry carries its own limits and alert state, read and written back by index; the
    // object holds no lock of its own.
    struct Entry {
        std::string path;
        DiskLimits limits;
        AlertState state;
    };
    std::vector<Entry> entries;
    std::size_t size() override { return entries.size(); }
    std::string path(std::size_t i) override { return entries[i].path; }
    DiskLimits limits(std::size_t i) override { return entries[i].limits; }
    AlertState state(std::size_t i) override { return entries[i].state; }
    void set_state(std::size_t i, const AlertState& s) override { entries[i].state = s; }
};

}  // namespace

// A directory that cannot be measured is printed once, not at every pass, until it can be
// measured again; then a new failure is printed again.
TEST_F(Sources, UnmeasurableDirectoryIsPrintedOnceAndSkippedOthersStillWatched) {
    MemoryEntries entries;
    // /full appears twice, with limits of 50 and 99.5 per cent; its 99 per cent is over the first
    // and within the second. A byte limit of 0 leaves the percentage to decide while any bytes are
    // available.
    entries.entries = {{"/missing", {0, 50}, {}}, {"/full", {0, 50}, {}}, {"/full", {0, 99.5}, {}}, {"/gone", {0, 50}, {}}};
    FakeHost host;
    ExitSignal exit;
    KeptRun<UnmeasuredPaths> kept;
    int passes = 0;
    // /missing fails in passes 1-3 and 5-6, is measured in pass 4; /gone fails always.
    run_disk_monitor(0, entries, exit, host, kept, [&](const std::string& path) -> DiskFigures {
        if (path == "/missing") {
            ++passes;
            if (passes == 6) exit.request();
            // Pass 4 measures /missing, which lets the failure of pass 5 be printed again.
            if (passes == 4) return DiskFigures{100, 10.0};
            throw Error(PyError::os(ENOENT, "OSError", path));
        }
        // /gone fails every pass with EACCES, yet is printed only in pass 1.
        if (path == "/gone") throw Error(PyError::os(EACCES, "OSError", path));
        return DiskFigures{100, 99.0};
    });
    const std::string missing = "('ModZorvaDiskSpaceSource.run()', FileNotFoundError(2, "
                                "\"No such file or directory: '/missing'\"))";
    const std::string gone = "('ModZorvaDiskSpaceSource.run()', PermissionError(13, \"Permission denied: '/gone'\"))";
    // Print order: /missing and /gone from pass 1, then /missing again from pass 5; the path
    // appears inside the error text, and EACCES is rendered as PermissionError.
    EXPECT_EQ(lines_, (std::vector<std::string>{missing, gone, missing}));
    // The same path twice: each entry with its own limits and flags.
    ASSERT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.posts[0], (AlertPairs{{"directory", "/full"}}));
    EXPECT_TRUE(entries.entries[1].state.threshold_reached);
    EXPECT_FALSE(entries.entries[2].state.threshold_reached);
}

TEST(DiskMonitor, ByteLimitFirstAndTriggerOncePerEntry) {
    // The byte limit holds as available ≤ limit and the percentage as used ≥ limit, and either one
    // suffices. With default limits 50 per cent used is within, while 0 bytes available is over.
    EXPECT_TRUE(disk_over({100, 1}, {100, 97}));
    EXPECT_FALSE(disk_over({101, 96.9}, {100, 97}));
    EXPECT_TRUE(disk_over({101, 97}, {100, 97}));
    EXPECT_FALSE(disk_over({1, 50}, {}));
    EXPECT_TRUE(disk_over({0, 50}, {}));

    MemoryEntries entries;
    // Limits of 0 bytes and 50 per cent, with a trigger named "trig"; running_in marks passes 2, 3
    // and 5.
    entries.entries = {{"/d", {0, 50}, {false, "trig"}}};
    FakeHost host;
    host.running_in = {2, 3, 5};
    ExitSignal exit;
    int pass = 0;
    // over, over, over (trigger), over, within, over (trigger runs again: no alert but the crossing)
    const double used[] = {90, 90, 90, 90, 10, 90};
    KeptRun<UnmeasuredPaths> kept;
    run_disk_monitor(0, entries, exit, host, kept, [&](const std::string&) {
        host.pass = pass;
        if (pass == 5) exit.request();
        return DiskFigures{1000, used[pass++]};
    });
    // Pass 0 crosses, pass 2 sees the trigger run, pass 4 at 10 per cent clears the crossing, and
    // pass 5 crosses again while the spent trigger adds nothing; the disarmed trigger was written
    // back into the entry.
    EXPECT_EQ(host.pass_of_post, (std::vector<int>{0, 2, 5}));
    EXPECT_TRUE(entries.entries[0].state.trigger_process.empty());
}

// Two monitors share the entries from their own threads: a crossing is told once.
TEST(DiskMonitor, SharedEntriesAreToldOnceAcrossMonitors) {
    // Four entries, each at 99 per cent used against a 50 per cent limit, so each crosses exactly
    // once.
    MemoryEntries entries;
    for (int i = 0; i < 4; ++i) entries.entries.push_back({"/d" + std::to_string(i), {0, 50}, {}});
    std::atomic<int> posts{0};
    class CountingHost : public AlertHost {
    public:
        explicit CountingHost(std::atomic<int>& n) : n_(n) {}
        void post(const AlertPairs&) override { ++n_; }

    private:
        std::atomic<int>& n_;
    };
    // Each thread runs its own monitor, with its own host and exit signal, over the same entries
    // and stops after its 200th measurement of /d3; the shared counter must end at four, one alert
    // per entry across both threads.
    auto monitor = [&] {
        CountingHost host(posts);
        ExitSignal exit;
        int pass = 0;
        KeptRun<UnmeasuredPaths> kept;
        run_disk_monitor(0, entries, exit, host, kept, [&](const std::string& path) {
            if (path == "/d3" && ++pass == 200) exit.request();
            return DiskFigures{10, 99};
        });
    };
    std::thread a(monitor), b(monitor);
    a.join();
    b.join();
    EXPECT_EQ(posts.load(), 4);
}

// The last two columns are what each generation accepts; an empty optional means the text is
// refused.
TEST(PyFloat, ReadsWhatFloatReads) {
    struct Case {
        const char* text;
        std::optional<double> py3;
        std::optional<double> py2;
    } cases[] = {
        {"80", 80.0, 80.0},     {" -1.5e2\n", -150.0, -150.0}, {".5", 0.5, 0.5},   {"5.", 5.0, 5.0},
        {"1_000", 1000.0, {}},  {"1__0", {}, {}},              {"_1", {}, {}},     {"1_", {}, {}},
        {"abc", {}, {}},        {"", {}, {}},                  {".", {}, {}},      {"1e", {}, {}},
        {"0x10", {}, {}},       {"1e999", INFINITY, INFINITY}, {"-Inf", -INFINITY, -INFINITY},
        {"12 kB", {}, {}},
    };
    // The rows show that surrounding blanks are allowed, single underscores between digits only in
    // Py3, no hexadecimal, no trailing unit, and that overflow gives infinity rather than an
    // error.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_py_float(c.text, Generation::Py3), c.py3) << c.text;
        EXPECT_EQ(parse_py_float(c.text, Generation::Py2), c.py2) << c.text;
    }
    // NaN is checked apart, since a NaN inside an optional never compares equal.
    EXPECT_TRUE(std::isnan(*parse_py_float("nan", Generation::Py3)));
    EXPECT_EQ(python_repr(py_float_error("x", Generation::Py3), Generation::Py3),
              "ValueError(\"could not convert string to float: 'x'\")");
}

// The epoch seconds of unique identifiers: printf's text for ties (x.xxx5 exactly, both ways),
// carries into the whole part, the edge of the exact range and beyond it, and clock readings.
TEST(PyFloat, ThreeDecimalsAsPrintfRoundsThem) {
    // 400 bytes fit the longest fixed text of any finite double, about 309 integer digits plus
    // ".000".
    auto printf_text = [](double v) {
        char buf[400];
        int n = std::snprintf(buf, sizeof buf, "%.3f", v);
        return std::string(buf, static_cast<size_t>(n));
    };
    auto ours = [](double v) {
        char buf[400];
        return std::string(buf, format_fixed3(buf, buf + sizeof buf, v));
    };
    // 0.0625, 1.5625 and 0.1875 are exact binary values whose fourth decimal is a 5, so they hold
    // format_fixed3 to whatever direction printf takes on a tie; 9.9999 carries into the whole
    // part; the large values sit at and beyond 2^52, where doubles hold no fraction.
    std::vector<double> values = {0.0,    0.0625, 1.0,          1.0625,       1.5625,          2.0625,
                                  0.1875, 0.0005, 0.9995,       9.9999,       1733990401.0,    1733990401.9996,
                                  4503599627370496.5,           8999999999999999.0,            9e15,
                                  1.5e16 + 2.0, 1e19, -0.0625,  -1.25};
    // A fixed seed gives the same 20000 values on every run; nanoseconds between 1.5e18 and 2.5e18
    // divided by 1e9 give seconds with the fractions a clock reading has.
    std::mt19937_64 random(14);
    std::uniform_int_distribution<std::int64_t> ns(1'500'000'000'000'000'000LL, 2'500'000'000'000'000'000LL);
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(ns(random)) / 1e9);
    // On failure the value is printed in hexadecimal floating form, which shows its exact bits.
    for (double v : values) EXPECT_EQ(ours(v), printf_text(v)) << std::hexfloat << v;
}

TEST(PyFloat, DecimalDigitsOfCounters) {
    // 10000000000000000000 and the largest uint64 are the two 20-digit values; the loop stops
    // after 10^18, so power * 10 − 1 tops out at 10^19 − 1 without overflow.
    std::vector<std::uint64_t> values = {1733990401, 10000000000000000000u, ~std::uint64_t{0}};
    // Every count of digits at both of its ends.
    for (std::uint64_t power = 1; power <= 1000000000000000000u; power *= 10)
        for (std::uint64_t v : {power - 1, power, power + 1, power * 10 - 1}) values.push_back(v);
    for (std::uint64_t v : values) {
        char buf[32];
        // format_decimal returns the end of what it wrote, and that text must match
        // std::to_string.
        EXPECT_EQ(std::string(buf, format_decimal(buf, v)), std::to_string(v));
    }
}

TEST(QuotaLimits, HardFirstThenSoftDivideBeforeMultiplying) {
    // The rows show the hard limit tried first and the soft one when that falls short: 50 of 100
    // is 50 per cent, but 50 of 60 is 83.3, at least 80. The ratio is formed before the × 100, so
    // 7 passes at 7.000000000000001 and 29 fails at 28.999999999999996. Zero limits never give a
    // record, and NaN fails every comparison.
    struct Case {
        const char *used, *soft, *hard;
        double limit;
        bool record;
    } cases[] = {
        {"80", "0", "100", 80.0, true},    // reaching the limit exactly counts
        {"7", "0", "100", 7.0, true},      // 7.000000000000001
        {"29", "0", "100", 29.0, false},   // 28.999999999999996
        {"50", "60", "100", 80.0, true},   // hard 50 %, soft 83.3 %
        {"90", "0", "0", 1.0, false},      // no limits
        {" 90 ", "1e2", "0", 90.0, true},  // blanks and exponent
        {"nan", "0", "100", 0.0, false},
    };
    for (const Case& c : cases) {
        auto r = check_limits("diskspace", "/dev/sda1", "user", "alice", c.used, c.soft, c.hard, c.limit);
        EXPECT_EQ(r.has_value(), c.record) << c.used << "/" << c.hard << "@" << c.limit;
        if (r) {
            EXPECT_EQ(*r, (QuotaRecord{"diskspace", "/dev/sda1", "alice", ""}));
        }
    }
    // All three are converted before any test.
    EXPECT_THROW(check_limits("diskspace", "d", "user", "a", "90", "x", "100", 80.0), Error);
    // The third argument routes the name: "group" fills the group field, and a kind that is
    // neither "user" nor "group" leaves both empty.
    EXPECT_EQ(*check_limits("files", "d", "group", "staff", "5", "5", "0", 100.0), (QuotaRecord{"files", "d", "", "staff"}));
    EXPECT_EQ(*check_limits("files", "d", "", "staff", "5", "5", "0", 100.0), (QuotaRecord{"files", "d", "", ""}));
}

namespace {

// In the first Report only the first and sixth Quota give records: the second is at 10 per cent,
// the third's limits sit inside another element, the fourth has none, the fifth is in a foreign
// namespace, and the sixth gives one record from its two blockLimits. The Report inside <group>
// still counts, with its user attribute landing in the group field; the last Report, in a default
// namespace, gives nothing.
const char* kReport = R"(<?xml version="1.0"?>
<Reports>
 <Report type="user" dev="/dev/sda1">
  <Quota user="alice"><blockLimits used="90" soft="0" hard="100"/><FileLimits used="10" soft="10" hard="0"/></Quota>
  <Quota user="bob"><blockLimits used="10" soft="0" hard="100"/></Quota>
  <Quota user="carol"><wrap><blockLimits used="100" soft="0" hard="100"/></wrap></Quota>
  <Quota user="dave"/>
  <x:Quota xmlns:x="urn:x" user="eve"><blockLimits used="100" hard="100"/></x:Quota>
  <Quota user="frank"><blockLimits used="100" hard="100"/><blockLimits used="0" hard="100"/></Quota>
 </Report>
 <group><Report type="group" dev="/dev/sdb1"><Quota user="staff"><FileLimits used="8" soft="9" hard="10"/></Quota></Report></group>
 <Report xmlns="urn:y" type="user" dev="ns"><Quota user="zed"><blockLimits used="1" hard="1"/></Quota></Report>
</Reports>)";

}  // namespace

TEST_F(Sources, QuotaReportInDocumentOrder) {
    auto records = check_quota(kReport, 80.0);
    EXPECT_EQ(records, (std::vector<QuotaRecord>{{"diskspace", "/dev/sda1", "alice", ""},
                                                 {"files", "/dev/sda1", "alice", ""},
                                                 {"diskspace", "/dev/sda1", "frank", ""},
                                                 {"files", "/dev/sdb1", "", "staff"}}));
    // A readable report prints nothing.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Sources, NestedReportIsVisitedUnderBothReports) {
    auto records = check_quota(R"(<Report type="user" dev="a"><Report type="group" dev="b">
        <Quota user="q"><blockLimits used="1" hard="1"/></Quota></Report></Report>)",
                               100.0);
    // The Quota is taken once for each enclosing Report, and each Report's type decides the field.
    EXPECT_EQ(records, (std::vector<QuotaRecord>{{"diskspace", "a", "q", ""}, {"diskspace", "b", "", "q"}}));
}

TEST_F(Sources, UnreadableReportsKeepTheRecordsBeforeTheProblem) {
    struct Case {
        std::string report;
        size_t records;
        const char* error_start;
    } cases[] = {
        {"", 0, "('ModZorvaQuotaSource.__check_quota()', ValueError("},
        {"not xml", 0, "('ModZorvaQuotaSource.__check_quota()', ValueError("},
        {"<Report type='user'><Quota user='a'><blockLimits used='1' hard='1'/></Quota>", 0,
         "('ModZorvaQuotaSource.__check_quota()', ValueError("},
        {"<Report type='user'><Quota user='a'><blockLimits used='1' hard='1'/></Quota>"
         "<Quota user='b'><blockLimits used='1' hard='1'/></Quota>"
         "<Quota user='c'><blockLimits used='abc' hard='1'/></Quota>"
         "<Quota user='d'><blockLimits used='1' hard='1'/></Quota></Report>",
         2, "('ModZorvaQuotaSource.__check_quota()', ValueError(\"could not convert string to float: 'abc'\"))"},
    };
    for (const Case& c : cases) {
        lines_.clear();
        // The third report lacks </Report>, so it yields no record even though its first Quota is
        // whole. In the fourth, the two records before the bad value remain and the one after it
        // is not reached.
        EXPECT_EQ(check_quota(c.report, 100.0).size(), c.records);
        ASSERT_EQ(lines_.size(), 1u) << c.report;
        EXPECT_EQ(lines_[0].rfind(c.error_start, 0), 0u) << lines_[0];
        if (!c.records) {
            EXPECT_NE(lines_[0].find("not well-formed XML"), std::string::npos) << lines_[0];
        }
    }
}

// A document type declaration could add attributes (defaults), entities or outside files
// to what the report says: such a report is refused as a whole.
TEST_F(Sources, ReportWithADocumentTypeDeclarationIsRefused) {
    // This external file would supply a dev attribute that the body lacks.
    std::string dtd = write("report.dtd", "<!ATTLIST Report dev CDATA \"from-dtd\">\n");
    std::string secret = write("secret", "s3cret");
    const std::string body = "<Report type=\"user\"><Quota><blockLimits used=\"1\" hard=\"1\"/></Quota></Report>";
    const std::string reports[] = {
        "<!DOCTYPE Report [<!ATTLIST Quota user CDATA \"injected\">]>" + body,
        "<?xml version=\"1.0\"?>\n<!DOCTYPE Report SYSTEM \"" + dtd + "\">" + body,
        "<!DOCTYPE Report [<!ENTITY n \"alice\">]><Report type=\"user\"><Quota user=\"&n;\">"
        "<blockLimits used=\"1\" hard=\"1\"/></Quota></Report>",
        "<!DOCTYPE Report [<!ENTITY x SYSTEM \"file://" + secret + "\">]><Report type=\"user\">"
        "<Quota user=\"a\">&x;<blockLimits used=\"1\" hard=\"1\"/></Quota></Report>",
        // entities that would grow a thousandfold per level are never expanded
        "<!DOCTYPE Report [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><Report type=\"user\"><Quota user=\"&c;\">"
        "<blockLimits used=\"1\" hard=\"1\"/></Quota></Report>",
    };
    for (const std::string& report : reports) {
        lines_.clear();
        // Each report must come back empty with exactly one printed line, whatever its declaration
        // would add, and that line must not carry the other file's contents.
        EXPECT_TRUE(check_quota(report, 100.0).empty()) << report;
        ASSERT_EQ(lines_.size(), 1u) << report;
        EXPECT_EQ(lines_[0].rfind("('ModZorvaQuotaSource.__check_quota()', ValueError('quota report has a document "
                                  "type declaration, refused: line ",
                                  0),
                  0u)
            << lines_[0];
        EXPECT_EQ(lines_[0].find("s3cret"), std::string::npos);
    }
    // Without it the same report gives its record, with the name it says.
    lines_.clear();
    // Without a declaration, the missing dev and user attributes give empty fields.
    auto records = check_quota(body, 100.0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (QuotaRecord{"diskspace", "", "", ""}));
    EXPECT_TRUE(lines_.empty());
}

namespace {

// A block-limit record on /dev/sda1 for the given user.
QuotaRecord rec(const char* user, const char* type = "diskspace") { return {type, "/dev/sda1", user, ""}; }

// Each alert must have four pairs, with the user at index 2 and the quota kind at index 0;
// "/files" marks file-count records so that the two kinds stay apart.
std::vector<std::string> users_posted(const FakeHost& host, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < host.posts.size(); ++i) {
        EXPECT_EQ(host.posts[i].size(), 4u);
        out.push_back(host.posts[i][2].second + (host.posts[i][0].second == "files" ? "/files" : ""));
    }
    return out;
}

using Users = std::vector<std::string>;

}  // namespace

TEST(QuotaPoll, RecordsToldOncePerCrossingAndNewOnesAlone) {
    const QuotaRecord A = rec("a"), B = rec("b"), C = rec("c");
    struct Step {
        std::vector<QuotaRecord> poll;
        Users posted;
    } steps[] = {
        {{A, B}, {"a", "b"}}, {{A, B}, {}}, {{A, B, C}, {"c"}}, {{B, C}, {}}, {{}, {}}, {{B}, {"b"}},
        {{B, rec("b", "files")}, {"b/files"}},
    };
    FakeHost host;
    QuotaPollState state;
    // Step by step: both new records are told; the same list again tells nothing; only the added
    // record is told; a list that drops one tells nothing; an empty poll clears the list, so the
    // next poll tells its record again as new; and a file record for a user already told is a
    // record of its own.
    for (const Step& s : steps) {
        size_t before = host.posts.size();
        quota_poll(s.poll, state, host);
        EXPECT_EQ(users_posted(host, before), s.posted);
    }
    // Pairs come in the order quota_type, path, user, group.
    EXPECT_EQ(host.posts[0], (AlertPairs{{"quota_type", "diskspace"}, {"path", "/dev/sda1"}, {"user", "a"}, {"group", ""}}));
}

TEST(QuotaPoll, TriggerTellsEveryRecordOfOnePollOnce) {
    const QuotaRecord A = rec("a"), B = rec("b");
    struct Case {
        std::vector<std::vector<QuotaRecord>> polls;
        std::set<int> running;
        std::vector<Users> posted;
    } cases[] = {
        // already running at the first poll
        {{{A, B}, {A, B}, {A, B}}, {0, 1, 2}, {{"a", "b"}, {}, {}}},
        // starts after A and B were told
        {{{A, B}, {A, B}, {A, B}, {A, B}}, {2, 3}, {{"a", "b"}, {}, {"a", "b"}, {}}},
        // running while there are no records: stays armed
        {{{}, {}, {A}, {A}}, {0, 1, 2, 3}, {{}, {}, {"a"}, {}}},
    };
    // In the second case the trigger first runs at poll 2 and tells both records again; in the
    // third it runs during empty polls, where nothing is told, and it stays armed until a record
    // appears.
    for (const Case& c : cases) {
        FakeHost host;
        host.running_in = c.running;
        // The fields are the reached flag, the trigger name and the previous list.
        QuotaPollState state{false, "trig", {}};
        for (size_t i = 0; i < c.polls.size(); ++i) {
            host.pass = static_cast<int>(i);
            size_t before = host.posts.size();
            quota_poll(c.polls[i], state, host);
            EXPECT_EQ(users_posted(host, before), c.posted[i]) << "poll " << i;
        }
    }
}

TEST(QuotaPoll, FailedPreparationKeepsThePreviousListAndTheFlag) {
    const QuotaRecord A = rec("a"), B = rec("b");
    FakeHost host;
    // The throw comes at the second alert of the first poll.
    host.fail_at = 1;  // B of the first poll
    QuotaPollState state;
    EXPECT_THROW(quota_poll({A, B}, state, host), Error);
    // Neither the flag nor the list moved, so the next poll tells both records again and the first
    // record appears twice.
    EXPECT_FALSE(state.threshold_reached);
    EXPECT_TRUE(state.last_quotas.empty());
    quota_poll({A, B}, state, host);
    EXPECT_EQ(users_posted(host, 0), (Users{"a", "a", "b"}));
}

TEST_F(Sources, QuotaMonitorPrintsAFailedPollAndGoesOn) {
    FakeHost host;
    ExitSignal exit;
    int polls = 0;
    const std::string one = R"(<Report type="user" dev="d"><Quota user="a"><blockLimits used="1" hard="1"/></Quota></Report>)";
    KeptRun<QuotaPollState> kept;
    // Poll 0 throws and is printed under run(); poll 1 tells the record; poll 2 is unreadable, is
    // printed under the report check and leaves the list empty, so poll 3 tells the record again.
    // Poll 3 requests the exit, yet its result is still handled.
    run_quota_monitor([] { return 100.0; }, PollingPlan{0, ""}, exit, host, kept, [&](ExitSignal&) -> std::optional<std::string> {
        switch (polls++) {
        case 0: throw Error(PyError::os(ENOENT, "OSError", "repquota"));
        case 1: return one;
        case 2: return std::string("<broken");
        default: exit.request(); return one;
        }
    });
    EXPECT_EQ(users_posted(host, 0), (Users{"a", "a"}));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "('ModZorvaQuotaSource.run()', FileNotFoundError(2, \"No such file or directory: 'repquota'\"))");
    EXPECT_EQ(lines_[1].rfind("('ModZorvaQuotaSource.__check_quota()', ValueError(", 0), 0u);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// One run of a source as syslog-ng makes it, from start to the exit request: the body runs
// on a thread of its own until done() holds (or 20 s pass), then the exit is requested.
template <class Body, class Done>
void one_run(Body body, Done done) {
    // The body and this thread share exit; done() is checked every 10 ms up to 2000 times, 20 s in
    // all, and the exit is requested whatever the outcome.
    ExitSignal exit;
    std::thread run([&] { body(exit); });
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
    exit.request();
    // Joining before the return keeps exit alive for as long as the body can use it.
    run.join();
}

}  // namespace

TEST(KeptRun, OnePerNameAndKindOfState) {
    // The same name and state type give the same object, so a reloaded source finds the state of
    // its previous run.
    EXPECT_EQ(&kept_run<AlertState>("zorva_ram"), &kept_run<AlertState>("zorva_ram"));
    EXPECT_NE(&kept_run<AlertState>("zorva_ram"), &kept_run<AlertState>("zorva_ram2"));
    // The two are compared through their common RunClock base, since the pointers have different
    // types.
    EXPECT_NE(static_cast<RunClock*>(&kept_run<AlertState>("zorva_x")),
              static_cast<RunClock*>(&kept_run<QuotaPollState>("zorva_x")));
}

// A reload makes the source anew: the next run of the same kept run tells no crossing or
// trigger again, and measures only when the last run's period is out; a run of its own
// starts afresh.
TEST(KeptRun, MemoryRunsAfterAReloadTellNothingAgainAndKeepThePeriod) {
    KeptRun<AlertState> kept;
    FakeHost host;
    host.running_in = {0};  // the trigger runs in every pass: host.pass stays 0
    std::atomic<int> measures{0};
    std::vector<SteadyClock::time_point> measured;
    auto run = [&](KeptRun<AlertState>& k) {
        return [&](ExitSignal& exit) {
            run_memory_monitor(MemoryLimits{1000, 90}, PollingPlan{1.0, "trig"}, exit, host, k, [&] {
                measured.push_back(SteadyClock::now());
                ++measures;
                return mem(5, 99);
            });
        };
    };
    // next_pass is read under the run's mutex; it lies past the first measurement only once that
    // pass is over.
    one_run(run(kept), [&] {  // its pass over: an exit within a pass cuts it short
        std::lock_guard<std::mutex> pass(kept.mutex);
        return !measured.empty() && kept.next_pass > measured[0];
    });
    ASSERT_EQ(host.posts.size(), 1u);  // crossing and trigger on one pass
    SteadyClock::time_point due = kept.next_pass;
    // The second run shares kept: it waits for the due time saved by the first, measures once
    // more, and tells nothing, because the stored state already holds the crossing and the spent
    // trigger.
    one_run(run(kept), [&] { return measures >= 2; });
    ASSERT_EQ(measures.load(), 2);
    EXPECT_GE(measured[1], due);
    EXPECT_GT(due, measured[0]);
    EXPECT_EQ(host.posts.size(), 1u);
    EXPECT_EQ(host.lookups, 1);  // the trigger fired in the first run: disarmed for the process
    KeptRun<AlertState> other;
    // A fresh KeptRun starts with no state, so its first pass alerts again.
    one_run(run(other), [&] { return measures >= 3; });
    EXPECT_EQ(host.posts.size(), 2u);
}

TEST_F(Sources, QuotaRunsAfterAReloadPollAndPrintOnlyWhenThePeriodIsOut) {
    const std::string a = R"(<Report type="user" dev="d"><Quota user="a"><blockLimits used="1" hard="1"/></Quota></Report>)";
    KeptRun<QuotaPollState> kept;
    FakeHost host;
    std::atomic<int> calls{0};
    std::vector<SteadyClock::time_point> called;
    auto run = [&](ExitSignal& exit) {
        run_quota_monitor([] { return 100.0; }, PollingPlan{1.0, ""}, exit, host, kept,
                          [&](ExitSignal&) -> std::optional<std::string> {
                              called.push_back(SteadyClock::now());
                              if (calls++ == 0) throw Error(PyError::os(ENOENT, "OSError", "repquota"));
                              return a;
                          });
    };
    // The failure, then a's crossing, its pass over (an exit within a pass cuts it short):
    // the report runs inside the pass, which holds the run's mutex.
    one_run(run, [&] {
        std::lock_guard<std::mutex> pass(kept.mutex);
        // The pass with the crossing is over once next_pass lies past the second call.
        return called.size() >= 2 && kept.next_pass > called[1];
    });
    ASSERT_EQ(host.posts.size(), 1u);
    SteadyClock::time_point due = kept.next_pass;
    // Stopped before the period is out: no poll, nothing printed.
    one_run(run, [] { return true; });
    EXPECT_EQ(calls.load(), 2);
    one_run(run, [&] { return calls >= 3; });
    ASSERT_EQ(calls.load(), 3);
    // The third run polls no earlier than the saved due time; the record is still over, so nothing
    // new is told, and only the first run's failure was ever printed.
    EXPECT_GE(called[2], due);
    EXPECT_EQ(host.posts.size(), 1u);  // a still over: told once
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "('ModZorvaQuotaSource.run()', FileNotFoundError(2, \"No such file or directory: 'repquota'\"))"}));
}

// The exit that cancels a report cuts its poll short: the next run polls at once.
TEST(KeptRun, APollCutShortByTheExitIsMadeAtOnceByTheNextRun) {
    KeptRun<QuotaPollState> kept;
    FakeHost host;
    std::atomic<int> calls{0};
    auto run = [&](ExitSignal& exit) {
        run_quota_monitor([] { return 100.0; }, PollingPlan{3600, ""}, exit, host, kept,
                          [&](ExitSignal& e) -> std::optional<std::string> {
                              ++calls;
                              // The report blocks until the exit is requested, then returns
                              // nothing.
                              e.wait_for(INFINITY);
                              return std::nullopt;
                          });
    };
    one_run(run, [&] { return calls >= 1; });
    // Despite the 3600 s period, the second run calls again at once after the first run's poll was
    // cut short.
    one_run(run, [&] { return calls >= 2; });
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(Sources, DiskRunsAfterAReloadPrintAnUnmeasurableDirectoryOnce) {
    MemoryEntries entries;
    entries.entries = {{"/missing", {0, 50}, {}}};
    KeptRun<UnmeasuredPaths> kept;
    FakeHost host;
    std::atomic<int> passes{0};
    auto run = [&](ExitSignal& exit) {
        // The period is 0.05 s, and every measurement fails.
        run_disk_monitor(0.05, entries, exit, host, kept, [&](const std::string& path) -> DiskFigures {
            ++passes;
            throw Error(PyError::os(ENOENT, "OSError", path));
        });
    };
    one_run(run, [&] { return passes >= 3; });
    int first = passes.load();
    // The second run, over the same kept run, fails at least three more times yet prints nothing,
    // since the first run already printed that path and it has not been measured since.
    one_run(run, [&] { return passes >= first + 3; });
    EXPECT_EQ(lines_, (std::vector<std::string>{"('ModZorvaDiskSpaceSource.run()', FileNotFoundError(2, "
                                                "\"No such file or directory: '/missing'\"))"}));
}

TEST_F(Sources, ReportCommandWithoutShellTimedOutOrCancelled) {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::string args_file = (dir_ / "args").string();
    std::string mode_file = (dir_ / "mode").string();
    // The script logs its arguments and its pid, then acts on the mode file: "ok" prints a report,
    // "fail" exits with 4, and "hang" starts a background sleep, logs that child's pid and execs
    // another sleep under the script's own pid.
    std::ofstream(bin / "repquota") << "#!/bin/sh\necho \"$@\" >> " << args_file << "\necho $$ > " << args_file
                                    << ".pid\ncase $(cat " << mode_file << ") in\n"
                                    << "ok) echo '<Report/>';;\nfail) exit 4;;\n"
                                    // a wrapper whose own child outlives it unless its whole group is killed
                                    << "hang) sleep 100 </dev/null >/dev/null 2>&1 & echo $! > " << args_file
                                    << ".child; exec sleep 100;;\nesac\n";
    fs::permissions(bin / "repquota", fs::perms::owner_all);
    std::string old_path = getenv("PATH");
    // bin comes first in PATH, so the report command finds this script.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto mode = [&](const char* m) { std::ofstream(mode_file) << m; };
    // Ended: gone, or a zombie its new parent has yet to collect (the keeper is ours).
    auto ended = [](pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            if (text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    };
    auto last_pid = [&](const char* which = ".pid") {
        std::ifstream in(args_file + which);
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    ExitSignal exit;
    mode("ok");
    EXPECT_EQ(read_quota_report(exit), std::optional<std::string>("<Report/>\n"));
    mode("fail");
    try {
        read_quota_report(exit);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "RuntimeError('repquota -O xml -aug ended with exit status 4')");
    }
    mode("hang");
    auto start = std::chrono::steady_clock::now();
    try {
        // A 300 ms limit is reported as 0 seconds, and the text names the command with its
        // arguments.
        read_quota_report(exit, milliseconds(300));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "RuntimeError('repquota -O xml -aug was killed after 0 seconds')");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Both the exec'd sleep and the background one must be gone after the timeout.
    EXPECT_TRUE(ended(last_pid()));
    EXPECT_TRUE(ended(last_pid(".child")));
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(300));
        exit.request();
    });
    // With no timeout given, the exit request from the other thread after 300 ms cancels the
    // hanging command, and the call returns no report instead of throwing.
    EXPECT_EQ(read_quota_report(exit), std::nullopt);
    stopper.join();
    EXPECT_TRUE(ended(last_pid()));
    EXPECT_TRUE(ended(last_pid(".child")));
    std::ifstream in(args_file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line, "-O xml -aug");
        ++count;
    }
    // Four runs of the script: ok, fail, the timeout and the cancel; each got the arguments -O xml
    // -aug, which echo joins with blanks.
    EXPECT_EQ(count, 4);
    setenv("PATH", old_path.c_str(), 1);

    ExitSignal other;
    // dir_ itself holds no repquota, so starting the command fails with errno 2.
    setenv("PATH", dir_.c_str(), 1);
    try {
        read_quota_report(other);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "FileNotFoundError(2, 'No such file or directory')");
    }
    setenv("PATH", old_path.c_str(), 1);
}

TEST(AlertPairs, OwnPairsThenTheSecondCutOffInLocalTime) {
    // In POSIX TZ notation "MSK-3" is three hours ahead of UTC, hence the +03:00 suffix.
    test::LocalZone zone("MSK-3");
    MemoryMessage msg;
    using namespace std::chrono;
    write_alert_pairs(msg, {{"directory", "/var"}}, system_clock::time_point(milliseconds(1700000000900)));
    EXPECT_EQ(msg.get("directory"), "/var");
    // 1700000000900 ms gives 1700000000: the 900 ms are cut off, not rounded up.
    EXPECT_EQ(msg.get("unixtime"), "1700000000");
    EXPECT_EQ(msg.get("time"), "2023-11-15T01:13:20+03:00");
}
