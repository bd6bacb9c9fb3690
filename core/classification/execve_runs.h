// Program runs whose arguments the kernel wrote over several EXECVE records of one event.
//
// An argument that does not fit the rest of its record is written in parts ("aN_len=<length
// as written>", then "aN[0]=", "aN[1]=", ...), and the arguments go on in further EXECVE records
// of the same stamp that have no argc. The records of one run are put together by their id
// (node, stamp and serial); syslog-ng calls a parser once per record, so the run's event comes
// out on the record that completes it, with the first record's values. A run whose first
// records never came still comes out, marked incomplete, with what its other records hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classification/execve_owners.h"

namespace zorva {

class DeadlineTimer;

// The longest command line kept whole (the arguments after the program, joined by blanks): the
// kernel's own bound of a program's arguments, a quarter of the default 8 MiB stack limit
// (2 MiB, which also holds the environment). Past it the first and the last halves are kept,
// and the cut between them is marked with the bytes left out.
constexpr std::size_t kCommandLineLimit = 2u << 20;
constexpr std::size_t kCommandLineHead = kCommandLineLimit / 2;
constexpr std::size_t kCommandLineTail = kCommandLineLimit - kCommandLineHead;
// The longest argument kept (the kernel refuses a longer one: 32 pages, with its NUL).
constexpr std::size_t kArgumentLimit = 128u << 10;
// The longest program kept (a path holds at most 4,096 bytes).
constexpr std::size_t kProgramLimit = 4096;
// What the runs held (unfinished, or given up and not yet reported) may take: each run counts
// the larger of its records' bytes as read (what the journal keeps of it) and the memory it
// takes. 32 runs of 2 MiB of arguments, every one written in hexadecimal (4 MiB of records
// each), fit. Past it the oldest unfinished run of whoever holds the most is given up.
constexpr std::size_t kHeldBytesLimit = 160u << 20;
// What the runs of one user may hold (the SYSCALL record's auid, or its uid where no login
// set one; per node): past it that user's oldest runs are given up, so that one user's flood
// gives up only that user's runs. 32 such runs of 2 MiB fit; the rest of kHeldBytesLimit is
// left for everyone else.
constexpr std::size_t kUserHeldBytesLimit = 128u << 20;
// A run that came out is kept (its records in the journal, its id in memory) for this many
// further records: after a kill syslog-ng reads again what it had not acknowledged, at most its
// source's window (log-iw-size(), 100 by default) of records, and the run's event may have
// been among them. Read again then, the run's last record gives its event again (the
// destinations know it by its key); its other records give nothing. A run given up is kept as
// long again after each of its records that still come.
constexpr std::uint64_t kEndedKeptRecords = 10000;
// A run whose stamp is this far behind the newest stamp read from its node is given up: the
// kernel holds a record back at most its backlog wait time (60 seconds) before it writes or
// drops it; twice that leaves room for the time auditd and syslog-ng take.
constexpr std::int64_t kStaleSeconds = 120;
// Record ids longer than this (a node name of hundreds of bytes) are read one record at a time.
constexpr std::size_t kRecordIdLimit = 512;
// How many ids of runs given up and reported are kept past kEndedKeptRecords while their
// records may still come (until their stamp is kStaleSeconds behind their node's), in memory
// and, once their records left it, as a frame of their own in the journal, so that a kill
// forgets none: beyond it the later records of the oldest make a run of their own, whose event
// is marked as the lost records' (RunReport::orphan).
constexpr std::size_t kGivenUpIdsKept = 1u << 16;
// After the runs held fell from at least this many bytes to at most kTrimBelow, the memory
// they took is given back to the system: the allocator keeps it otherwise.
constexpr std::size_t kTrimAbove = 16u << 20;
constexpr std::size_t kTrimBelow = 4u << 20;

class ExecveJournal;
struct ExecveRun;
struct ExecveEnded;
struct ExecveRecordId;

// A run to report: the first record's values and the arguments joined.
struct RunReport {
    std::string record;   // the first record's opening, "[node=<name> ]type=EXECVE msg=audit(<id>)"
    std::string seconds;  // the stamp's seconds
    std::string argc;     // as the first record wrote it
    std::string program;  // argument 0
    // Arguments 1 to argc-1 joined by one blank: whole up to kCommandLineLimit bytes, which
    // head holds (tail is then empty); past it its first kCommandLineHead bytes in head, its
    // last kCommandLineTail in tail, and the bytes between them left out.
    std::string head;
    std::string tail;
    std::uint64_t left_out = 0;
    bool complete = false;  // false: given up before its last argument arrived
    bool orphan = false;    // its first records never reached the parser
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
    // `journal_folder`: where the runs held are kept past the process (opened, and what it
    // holds taken again, at the first record); empty: in memory only.
    // `user_bytes_limit`: what one owner's runs may hold; 0 for `bytes_limit`.
    // `said_every`: the interval of the lines that say runs were given up at a bound.
    explicit ExecveRuns(std::string journal_folder = {}, std::size_t bytes_limit = kHeldBytesLimit,
                        std::size_t user_bytes_limit = 0, std::uint64_t ended_kept_records = kEndedKeptRecords,
                        std::chrono::steady_clock::duration said_every = kGivenUpSaidEvery);
    ~ExecveRuns();
    ExecveRuns(const ExecveRuns&) = delete;
    ExecveRuns& operator=(const ExecveRuns&) = delete;

    // The process's runs, kept in the state folder.
    static ExecveRuns& process();

    // One record as the audit parser reads it (MESSAGE, without auditd's enrichment).
    RecordOutcome take(std::string_view line);
    // The run given up first and not yet reported: nullopt for none.
    std::optional<RunReport> take_given_up();

    // What the runs held count against their bound: for each, the larger of its records'
    // bytes and its memory.
    std::size_t bytes() const;
    // What the runs of one owner (run_owner()) count.
    std::size_t bytes_of(const std::string& owner) const;
    std::size_t runs() const;
    // Runs that came out and are still kept (kEndedKeptRecords).
    std::size_t ended() const;
    // Ids of runs given up and reported that are kept while their records may still come.
    std::size_t given_up_ids() const;
    // No run held: a record of another type needs no look (the runs that came out and are kept
    // wait for their own records, EXECVE ones).
    bool idle() const {
        return held_.load(std::memory_order_relaxed) == 0 && opened_.load(std::memory_order_acquire);
    }

private:
    struct Node;
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    RecordOutcome take_locked(std::string_view line, const ExecveRecordId& id);
    RecordOutcome take_line_locked(std::string_view line);
    void open_journal();
    // A G or E frame (nothing while the file cannot be written).
    void journal(char kind, std::string_view id, std::string_view data = {});
    // A record the run took; `first`: its first, at which a file that could not be written is
    // tried again.
    void journal_record(ExecveRun& run, std::string_view line, bool first);
    // The run's owner, then its first record.
    bool journal_first(ExecveRun& run, std::string_view line);
    bool journal_keeps(std::string_view id) const;
    void forget_ended(std::string_view id);
    // Its records leave the journal; its id stays.
    void let_go_of_records(std::string_view id, ExecveEnded& ended, bool end_frame = true);
    void count_held();
    // `bound`: the bound it was given up at, said by a line to come; none for another cause.
    void give_up(ExecveRun& run, std::optional<GivenUpBound> bound = std::nullopt);
    void give_up_stale(std::string_view node, std::int64_t seconds);
    void make_room(ExecveOwner& owner);
    // A G frame taken again from the journal.
    void replay_given_up(std::string_view id, std::string_view data);
    RecordOutcome take_orphan(std::string key, std::string_view node, std::string_view seconds, std::int64_t stamp,
                              std::string_view line);
    // A CWD, PATH or PROCTITLE record of a run whose first records were lost.
    bool take_orphan_context(ExecveRun& run, std::string_view type, std::string_view body);
    void keep_ended(const ExecveRun& run, std::size_t last_record, bool with_report);
    // Keeps the id for kEndedKeptRecords records (its records, if any, in the journal).
    void keep_id(const std::string& id, std::unique_ptr<ExecveEnded> ended);
    void retire_ended(std::string_view node, std::int64_t seconds);
    bool stale(std::string_view node, std::int64_t stamp, std::string_view now_node, std::int64_t now) const;
    // Prints a line of lines_ (none when empty); the runs given up it tells are then said.
    void say(const std::string& line);
    // The runs given up at a bound that unsaid_ids_ names are said: the journal keeps that too.
    void said(std::vector<std::string> ids);
    // Those the last process had not said, after the journal was taken again.
    void say_unsaid_before_stop();
    // The held-back count when its interval ends, on the timer's thread.
    void say_when_due();
    // The memory the runs held took, given back once they fell after a flood.
    void give_back_memory();
    void journal_failed();
    ExecveRun* find(std::string_view id);
    void add(std::unique_ptr<ExecveRun> run);
    void remove(ExecveRun* run);
    RunReport end(ExecveRun* run, std::string_view last_line = {});
    void weigh(ExecveRun& run);
    void unlist_from_node(ExecveRun& run);

    mutable std::mutex mutex_;
    std::string journal_folder_;
    std::uint64_t ended_kept_records_;
    std::unique_ptr<ExecveJournal> journal_;
    bool replaying_ = false;
    bool journal_down_ = false;  // a write failed: runs begun since are kept in memory only
    std::atomic<bool> opened_{false};  // the journal opened and taken again (or none to open)
    // The runs held by id; the unfinished ones by age, the given-up ones in the order they
    // were given up, the unfinished ones of each node by stamp.
    std::unordered_map<std::string_view, std::unique_ptr<ExecveRun>> by_id_;
    std::map<std::uint64_t, ExecveRun*> unfinished_;
    std::map<std::uint64_t, ExecveRun*> given_up_;
    std::unordered_map<std::string, std::unique_ptr<Node>, NameHash, std::equal_to<>> nodes_;
    ExecveOwners owners_;
    // The runs that came out and are kept, by id and in the order they leave.
    std::unordered_map<std::string, std::unique_ptr<ExecveEnded>, NameHash, std::equal_to<>> ended_;
    std::deque<std::pair<std::uint64_t, std::string>> ended_order_;
    // Those whose records are in the journal, oldest first.
    std::map<std::uint64_t, std::string> ended_in_file_;
    std::uint64_t ended_files_ = 0;
    std::uint64_t records_ = 0;  // records taken under the lock, the clock of ended_
    RecentOwners recent_owners_;
    std::size_t given_up_ids_ = 0;  // entries of ended_ of runs given up
    GivenUpLines lines_;
    // The runs given up at a bound that no line has told yet, and, while the journal is taken
    // again, whose and at which bound the last of them was.
    std::vector<std::string> unsaid_ids_;
    std::optional<std::pair<std::string, GivenUpBound>> replayed_last_;
    bool timer_down_ = false;  // no thread for it: the first record after the interval tells them
    std::size_t high_water_ = 0;  // the most bytes_ held since memory was last given back
    std::atomic<bool> trim_due_{false};
    std::uint64_t order_ = 0;
    std::size_t bytes_ = 0;        // of the runs held, as counted against the bound
    std::size_t given_up_bytes_ = 0;  // of those given up and not yet reported
    std::uint64_t raw_bytes_ = 0;  // their records' bytes (the journal's live part)
    std::uint64_t ended_raw_bytes_ = 0;  // the records' bytes of the runs in ended_
    // by_id_.size(), read without the lock on the common path
    std::atomic<std::size_t> held_{0};
    // Last: gone first, so that its task finds every other member.
    std::unique_ptr<DeadlineTimer> timer_;
};

}  // namespace zorva
