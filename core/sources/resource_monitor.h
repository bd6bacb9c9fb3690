// The polling frame of the resource sources: measure, decide by the over-limit rule, post
// at most one alert per crossing (and one more when the trigger process is first found
// running during an excess), sleep the period, until the exit is requested. What a source
// has told and when it is to measure next last for the process, kept by its persist-name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sources/exit_signal.h"
#include "sources/resource_figures.h"
#include "support/message.h"

namespace zorva {

// A source's own pairs of one alert, in writing order.
using AlertPairs = std::vector<std::pair<std::string, std::string>>;

// Writes the own pairs, then "unixtime" (whole seconds, cut) and "time" (the same second
// as local ISO 8601 with the offset).
void write_alert_pairs(Message& msg, const AlertPairs& own,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a monitor needs of the source that runs it.
class AlertHost {
public:
    virtual ~AlertHost() = default;
    // Builds, prepares and posts one alert. A failed hand-over is the host's to print;
    // an error before it (the event preparation) leaves as an exception.
    virtual void post(const AlertPairs& pairs) = 0;
    // Whether a process of exactly this name runs; throws when the table cannot be read.
    virtual bool process_running(const std::string& name);
};

// The reached flag and the trigger of one watched resource.
struct AlertState {
    bool threshold_reached = false;
    std::string trigger_process;  // empty: no trigger armed
};

enum class AlertReason { None, Trigger, Crossing };

// The alert one pass owes: the trigger first (only a non-empty name is looked up), then a
// crossing not yet told. Nothing when within the limits.
AlertReason decide_alert(const AlertState& state, bool over, AlertHost& host);
// The flags after the pass, as though the owed alert had been posted.
void settle_alert(AlertState& state, bool over, AlertReason posted);

// What a source keeps from one run to the next. syslog-ng makes its sources anew at every
// reload; the source of the same persist-name goes on from what the last one left, so a
// reload neither tells an alert again nor measures before the period is out.
struct RunClock {
    std::mutex mutex;                 // held through a pass: an ending run and the next never overlap
    std::atomic<bool> begun{false};   // a pass has started under this name in this process
    std::chrono::steady_clock::time_point next_pass{};
};

template <class State>
struct KeptRun : RunClock {
    State state;  // as the last pass left it; the first pass of the process sets it up
};

// The kept run of a persist-name, one per kind of state and name for the process (made in
// this library alone, whichever module asks). A source without a name keeps a KeptRun of its
// own. Made for AlertState, UnmeasuredPaths and QuotaPollState.
template <class State>
KeptRun<State>& kept_run(const std::string& persist_name);

// Runs pass(first) under the run's lock: at once when no pass came before or the last one's
// period is out, else when it is; then after each period until the exit is requested. first
// is true for the first pass of the process. A pass cut short by the exit is made again by
// the next run. What pass throws ends the run.
void run_passes(RunClock& run, double period, ExitSignal& exit, const std::function<void(bool first)>& pass);

// Settings every source reads once at the start of run.
struct PollingPlan {
    double period = 5;            // seconds slept after each pass
    std::string trigger_process;  // empty: none
};

struct MemoryLimits {
    std::int64_t limit_bytes = 209715200;
    double limit_percent = 90.0;
};
// At most limit_bytes available, or else at least limit_percent in use.
bool memory_over(const MemoryFigures& figures, const MemoryLimits& limits);

using MemoryMeasure = std::function<MemoryFigures()>;
// Measures by run_passes, until the exit is requested. Errors of the measurement, the
// process check and the alert end it.
void run_memory_monitor(const MemoryLimits& limits, const PollingPlan& plan, ExitSignal& exit, AlertHost& host,
                        KeptRun<AlertState>& kept, const MemoryMeasure& measure = [] { return read_memory_figures(); });

struct DiskLimits {
    std::int64_t limit_bytes = 0;
    double limit_percent = 97.0;
};
bool disk_over(const DiskFigures& figures, const DiskLimits& limits);

// The watched directories as the source's settings hold them. The flags live in the
// entries and are shared by every disk monitor of the process that watches them.
class DirectoryEntries {
public:
    virtual ~DirectoryEntries() = default;
    virtual std::size_t size() = 0;
    virtual std::string path(std::size_t i) = 0;  // "/" when the entry has none
    // Read and converted at each pass; throws for a value that does not convert.
    virtual DiskLimits limits(std::size_t i) = 0;
    virtual AlertState state(std::size_t i) = 0;
    virtual void set_state(std::size_t i, const AlertState& state) = 0;
};

// Held, with the host's lock released while it is taken, around the decision and the
// alert of one entry, so that two monitors sharing the entries never tell one crossing twice.
std::mutex& directory_entries_mutex();

inline constexpr const char* kDiskRunLabel = "ModZorvaDiskSpaceSource.run()";

// Per entry, the path whose failure to be measured has been printed and that has not been
// measured since.
using UnmeasuredPaths = std::vector<std::optional<std::string>>;

using DiskMeasure = std::function<DiskFigures(const std::string&)>;
// One pass over the entries in list order per period, by run_passes. A directory that cannot
// be measured is skipped for that pass and printed with kDiskRunLabel the first time only:
// again once it has been measured in between. Other errors end it.
void run_disk_monitor(double period, DirectoryEntries& entries, ExitSignal& exit, AlertHost& host,
                      KeptRun<UnmeasuredPaths>& kept, const DiskMeasure& measure = measure_disk);

}  // namespace zorva
