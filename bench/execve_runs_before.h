// The reassembly of program runs in several EXECVE records as it was before runs were held by
// bytes and stamps, in the state folder, and whole up to 2 MiB: the baseline that
// execve_runs_bench.cpp measures the present one against, in the same run. Not built into
// the core.
//
// Program runs whose arguments the kernel wrote over several EXECVE records of one event.
//
// An argument that does not fit the rest of its record is written in parts ("aN_len=<length
// as written>", then "aN[0]=", "aN[1]=", ...), and the arguments go on in further EXECVE records
// of the same stamp that have no argc. The records of one run are put together by their id
// (node, stamp and serial); syslog-ng calls a parser once per record, so the run's event comes
// out on the record that completes it, with the first record's values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::before {

// The longest command line kept (the arguments after the program, joined by blanks): the
// 128 KiB the kernel allows one argument. A longer one is cut there and marked with its full
// length.
constexpr std::size_t kCommandLineLimit = 131072;
// The longest program kept (a path holds at most 4,096 bytes).
constexpr std::size_t kProgramLimit = 4096;
// The most runs held unfinished or waiting to be reported at once.
constexpr std::size_t kUnfinishedRunsMax = 16;
// A run that gets no record of its own for this many records read is given up.
constexpr std::uint64_t kRecordsBeforeGivingUp = 64;
// Record ids longer than this (a node name of hundreds of bytes) are read one record at a time.
constexpr std::size_t kRecordIdLimit = 512;

struct ExecveRun;

// A run to report: the first record's values and the arguments joined.
struct RunReport {
    std::string record;        // the first record's opening, "[node=<name> ]type=EXECVE msg=audit(<id>)"
    std::string seconds;       // the stamp's seconds
    std::string argc;          // as the first record wrote it
    std::string program;       // argument 0
    std::string command_line;  // arguments 1 to argc-1 joined by one blank, at most kCommandLineLimit bytes
    std::uint64_t full_length = 0;  // the joined arguments' length before any cut
    bool complete = false;          // false: given up before its last argument arrived
};

// What one record is to the reassembly.
struct RecordOutcome {
    enum Kind {
        Ordinary,  // not part of a run in several records: read as it is
        Held,      // part of a run not complete, or a repeat: no event of its own
        Report,    // report's values are this record's event (its run is complete, or it
                   // makes room for a new run by carrying the oldest one given up)
    } kind = Ordinary;
    RunReport report;
};

// The runs in several records, shared by every audit parser of the process (so that a reload,
// which makes new parser objects, does not lose a run cut in two). Thread-safe.
class ExecveRuns {
public:
    ExecveRuns();
    ~ExecveRuns();
    ExecveRuns(const ExecveRuns&) = delete;
    ExecveRuns& operator=(const ExecveRuns&) = delete;

    static ExecveRuns& process();

    // One record as the audit parser reads it (MESSAGE, without auditd's enrichment).
    RecordOutcome take(std::string_view line);
    // The run given up first and not yet reported: nullopt for none.
    std::optional<RunReport> take_given_up();

    // Bytes held by unfinished runs (their text buffers and bookkeeping).
    std::size_t bytes() const;
    std::size_t runs() const;
    // No run held: a record of another type needs no look.
    bool idle() const { return held_.load(std::memory_order_relaxed) == 0; }

private:
    void give_up(ExecveRun& run);
    ExecveRun* find(std::string_view id);
    ExecveRun* first_given_up();
    void remove(ExecveRun* run);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<ExecveRun>> runs_;
    std::uint64_t records_ = 0;
    std::uint64_t given_up_order_ = 0;
    std::atomic<std::size_t> held_{0};  // runs_.size(), read without the lock on the common path
};

// The most memory the unfinished runs take: each run's bounded text and bookkeeping.
std::size_t unfinished_runs_bytes_limit();

}  // namespace zorva::before
