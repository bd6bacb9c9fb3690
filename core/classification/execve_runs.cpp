#include "classification/execve_runs.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "classification/audit_parser.h"
#include "classification/execve_journal.h"
#include "classification/execve_run.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/deadline_timer.h"
#include "system/state_folder.h"
#include "text/hex_digit.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

constexpr std::string_view kLabel = "ModZorvaAuditParser.parse()";

using execve::Token;
using execve::decimal;
using execve::record_tokens;
using execve::to_hex;

}  // namespace

// A run that came out, kept for kEndedKeptRecords records: its records stay in the journal.
// One taken again from the journal after a crash keeps its report, which its last record,
// read again, gives again (its event may have been lost with the process).
struct ExecveEnded {
    std::uint64_t until = 0;     // records_ at which it leaves
    std::size_t last_record = 0;  // the hash of the record that completed it; 0: none
    bool journaled = true;
    std::uint64_t raw = 0;       // its records' bytes in the journal; 0: none there any more
    std::uint64_t in_file = 0;   // its place in ended_in_file_
    std::optional<RunReport> report;
    // Given up: its records may still come until its stamp is stale, and its id is kept as
    // long (kGivenUpIdsKept), so that they start no run of their own.
    bool given_up = false;
    std::string node;
    std::int64_t stamp = -1;
    // Given up at that bound and not yet told by a line, of that owner (run_owner()).
    std::optional<GivenUpBound> unsaid;
    std::string owner_key;
    // Its id is in the journal in a frame of its own (its records gone from there), so that
    // a kill forgets it no more than the memory does.
    bool marked = false;
};

struct ExecveRuns::Node {
    std::int64_t newest = 0;
    std::multimap<std::int64_t, ExecveRun*> open;  // its unfinished runs by stamp
};

// The record's id without its type ("[node=<name> ]msg=audit(<seconds>.<millis>:<serial>)"),
// its type and its seconds.
struct ExecveRecordId {
    std::string_view type;
    std::string_view node;
    std::string_view stamp;
    std::string_view seconds;
    std::string_view body;
};

namespace {

std::optional<ExecveRecordId> record_id(std::string_view line) {
    auto head = audit_record_head(line);
    if (!head || head->size() > kRecordIdLimit) return std::nullopt;
    ExecveRecordId id;
    size_t type_at = head->find("type=");
    id.node = head->substr(0, type_at);
    size_t msg_at = head->find(" msg=audit(", type_at);
    id.type = head->substr(type_at + 5, msg_at - type_at - 5);
    id.stamp = head->substr(msg_at + 1);
    size_t open = id.stamp.find('(');
    id.seconds = id.stamp.substr(open + 1, id.stamp.find('.') - open - 1);
    std::string_view rest = line.substr(head->size());
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    id.body = rest.substr(1);
    return id;
}

thread_local std::vector<Token> tokens_buffer;

// The value of one "name=value" of a record's own part (before auditd's 0x1d), with whether it
// was quoted; nullopt when the record has no such field.
std::optional<std::string_view> field_value(std::string_view body, std::string_view name, bool& quoted) {
    // Word by word, so that no quoted value can pass for a field of its own.
    size_t at = 0;
    while (at < body.size() && body[at] != '\x1d') {
        if (body[at] == ' ') {
            ++at;
            continue;
        }
        size_t eq = body.find_first_of("= \x1d", at);
        if (eq == std::string_view::npos || body[eq] != '=') {
            at = eq == std::string_view::npos ? body.size() : eq;
            continue;
        }
        std::string_view word = body.substr(at, eq - at);
        std::string_view value = body.substr(eq + 1);
        bool is_quoted = !value.empty() && value.front() == '"';
        size_t end = is_quoted ? value.find('"', 1) : value.find_first_of(" \x1d");
        if (end == std::string_view::npos) end = value.size();
        if (word == name) {
            quoted = is_quoted;
            return is_quoted ? value.substr(1, end - 1) : value.substr(0, end);
        }
        at = eq + 1 + end + (is_quoted ? 1 : 0);
    }
    return std::nullopt;
}

// A CWD, PATH or PROCTITLE value as the kernel wrote it (quoted text, or hexadecimal when it
// holds a byte the kernel does not trust), shown as the arguments are: text when its bytes are
// UTF-8, else the hexadecimal as written. The process title's NULs part its words.
std::string shown_value(std::string_view value, bool quoted, bool words) {
    value = value.substr(0, 2 * kProgramLimit);
    std::string bytes;
    if (quoted || value.empty() || !hex_bytes(value, bytes)) return std::string(value.substr(0, kProgramLimit));
    if (words) {
        std::replace(bytes.begin(), bytes.end(), '\0', ' ');
        while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
    }
    if (!utf8_decodes(bytes)) return to_hex(bytes);
    return bytes;
}

std::size_t record_hash(std::string_view line) { return std::hash<std::string_view>()(line) | 1; }

// The journal's G frame of a run given up: the bound and its owner while no line told it;
// with "k" before, of an id kept once its records left the journal; "s" once told.
std::string given_up_frame(std::string_view kept, const std::optional<GivenUpBound>& unsaid,
                           std::string_view owner_key) {
    std::string data(kept);
    if (unsaid) data.append(1, static_cast<char>(*unsaid)).append(owner_key);
    return data;
}

}  // namespace

ExecveRuns::ExecveRuns(std::string journal_folder, std::size_t bytes_limit, std::size_t user_bytes_limit,
                       std::uint64_t ended_kept_records, std::chrono::steady_clock::duration said_every)
    : journal_folder_(std::move(journal_folder)),
      ended_kept_records_(ended_kept_records),
      owners_(bytes_limit, user_bytes_limit ? user_bytes_limit : bytes_limit),
      lines_(owners_.bytes_limit(), owners_.user_bytes_limit(), said_every),
      timer_(std::make_unique<DeadlineTimer>([this] { say_when_due(); })) {
    opened_.store(journal_folder_.empty(), std::memory_order_release);
}
ExecveRuns::~ExecveRuns() = default;

ExecveRuns& ExecveRuns::process() {
    // Never destroyed: its timer may be printing through the interpreter while the process
    // exits.
    static ExecveRuns& runs = *new ExecveRuns(state_folder(), kHeldBytesLimit, kUserHeldBytesLimit);
    return runs;
}

bool ExecveRuns::journal_keeps(std::string_view id) const {
    auto run = by_id_.find(id);
    if (run != by_id_.end()) return run->second->journaled;
    auto ended = ended_.find(id);
    return ended != ended_.end() && (ended->second->journaled || ended->second->marked);
}

void ExecveRuns::open_journal() {
    if (opened_.load(std::memory_order_relaxed)) return;
    // The records of the runs the last process held, taken again as they were then. Once per
    // process: a reload keeps this object, and with it the runs.
    replaying_ = true;
    // What is held and what is kept of the runs that came out, each within the bound of all, at
    // most twice over before the file is written anew.
    journal_ = ExecveJournal::open(journal_folder_, 5 * static_cast<std::uint64_t>(owners_.bytes_limit()),
                                   [this](ExecveJournal::Kind kind, std::string_view id, std::string_view data) {
                                       if (kind == ExecveJournal::Record) {
                                           take_line_locked(data);
                                           return;
                                       }
                                       if (kind == ExecveJournal::GivenUp) {
                                           replay_given_up(id, data);
                                           return;
                                       }
                                       if (ExecveRun* run = find(id)) remove(run);
                                       forget_ended(id);
                                   });
    replaying_ = false;
    if (journal_) {
        bool ok = by_id_.empty() && ended_.empty()
                      ? journal_->clear()
                      : journal_->compact([this](std::string_view id) { return journal_keeps(id); });
        if (!ok) journal_failed();
    }
    say_unsaid_before_stop();
    opened_.store(true, std::memory_order_release);
}

void ExecveRuns::replay_given_up(std::string_view id, std::string_view data) {
    ExecveRun* run = find(id);
    auto ended = ended_.find(id);
    ExecveEnded* e = ended == ended_.end() ? nullptr : ended->second.get();
    if (data == "s") {
        if (run) run->unsaid.reset();
        if (e) e->unsaid.reset();
        return;
    }
    bool kept = !data.empty() && data.front() == 'k';
    if (kept) data.remove_prefix(1);
    std::optional<GivenUpBound> unsaid;
    std::string_view owner_key;
    if (!data.empty() && (data.front() == 'u' || data.front() == 'a')) {
        unsaid = static_cast<GivenUpBound>(data.front());
        owner_key = data.substr(1);
        replayed_last_.emplace(std::string(owner_key), *unsaid);
    }
    if (run) {
        // (A kept id's frame never stands for a run held under the same id.)
        if (kept) return;
        give_up(*run);
        run->unsaid = unsaid;
        return;
    }
    if (e) {
        e->unsaid = unsaid;
        e->owner_key.assign(unsaid ? owner_key : std::string_view());
        if (kept) e->marked = e->given_up;
        return;
    }
    if (!kept) return;
    // A run given up whose records had left the journal: its id is kept as before the stop.
    std::size_t at = id.find("msg=audit(");
    if (at == std::string_view::npos) return;
    auto fresh = std::make_unique<ExecveEnded>();
    fresh->given_up = true;
    fresh->marked = true;
    fresh->journaled = false;
    fresh->node.assign(id.substr(0, at));
    std::size_t from = at + std::string_view("msg=audit(").size();
    std::size_t dot = id.find('.', from);
    if (dot != std::string_view::npos) fresh->stamp = decimal(id.substr(from, dot - from)).value_or(-1);
    fresh->unsaid = unsaid;
    fresh->owner_key.assign(unsaid ? owner_key : std::string_view());
    keep_id(std::string(id), std::move(fresh));
}

void ExecveRuns::journal_failed() {
    journal_down_ = true;
    journal_->say_down();
    // Their next records are not written: taken again from the file, they would be cut short.
    for (auto& held : by_id_) held.second->journaled = false;
    if (journal_->broken()) journal_.reset();
}

bool ExecveRuns::journal_first(ExecveRun& run, std::string_view line) {
    return journal_->append(ExecveJournal::Record, run.id, owner_record(run.id, run.owner_user())) &&
           journal_->append(ExecveJournal::Record, run.id, line);
}

void ExecveRuns::journal_record(ExecveRun& run, std::string_view line, bool first) {
    if (!journal_ || replaying_) return;
    if (journal_down_) {
        run.journaled = false;
        // Tried again at a run's first record only: a run begun while it could not be written
        // stays in memory, whole or not at all in the file. One append tries it; only once it
        // succeeds is the file written anew without what the runs kept in memory left there.
        if (!first) return;
        if (!journal_first(run, line)) {
            if (journal_->broken()) journal_.reset();
            return;
        }
        run.journaled = true;
        // (The run is not held yet at its first record.)
        if (!journal_->compact([&](std::string_view id) { return id == run.id || journal_keeps(id); })) {
            // Still too little room to write it anew: the file as it is holds this run too.
            if (journal_->broken()) journal_.reset();
            return;
        }
        journal_down_ = false;
        journal_->say_up();
        return;
    }
    if (!run.journaled) return;
    if (!(first ? journal_first(run, line) : journal_->append(ExecveJournal::Record, run.id, line))) {
        run.journaled = false;
        journal_failed();
    }
}

void ExecveRuns::journal(char kind, std::string_view id, std::string_view data) {
    if (!journal_ || replaying_ || journal_down_) return;
    bool ok = true;
    if (kind == ExecveJournal::Ended && by_id_.empty() && ended_.empty()) {
        ok = journal_->clear();
    } else {
        ok = journal_->append(static_cast<ExecveJournal::Kind>(kind), id, data);
        // Written anew once what ended outgrows what is held, so that it stays within twice
        // what is held, and the cost of writing it anew is paid for by what was appended.
        if (ok && journal_->size() > 2 * (raw_bytes_ + ended_raw_bytes_) + (1u << 20))
            ok = journal_->compact([this](std::string_view held) { return journal_keeps(held); });
    }
    if (!ok) journal_failed();
}

ExecveRun* ExecveRuns::find(std::string_view id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.get();
}

void ExecveRuns::count_held() { held_.store(by_id_.size(), std::memory_order_relaxed); }

void ExecveRuns::weigh(ExecveRun& run) {
    bytes_ -= run.weight;
    run.owner->bytes -= run.weight;
    run.weight = std::max<std::size_t>(run.raw, run.bytes());
    bytes_ += run.weight;
    run.owner->bytes += run.weight;
    high_water_ = std::max(high_water_, bytes_);
}

void ExecveRuns::unlist_from_node(ExecveRun& run) {
    if (!run.listed_in_node) return;
    run.listed_in_node = false;
    auto node = nodes_.find(std::string_view(run.node));
    node->second->open.erase(run.in_node);
    if (node->second->open.empty()) nodes_.erase(node);
}

void ExecveRuns::add(std::unique_ptr<ExecveRun> run) {
    ExecveRun& r = *run;
    r.age = ++order_;
    unfinished_.emplace(r.age, &r);
    if (r.stamp >= 0) {
        auto node = nodes_.find(std::string_view(r.node));
        if (node == nodes_.end()) node = nodes_.emplace(r.node, std::make_unique<Node>()).first;
        node->second->newest = std::max(node->second->newest, r.stamp);
        r.in_node = node->second->open.emplace(r.stamp, &r);
        r.listed_in_node = true;
    }
    r.owner = &owners_.join(r.owner_key, r.node);
    r.in_owner = r.owner->unfinished.emplace(r.age, &r).first;
    raw_bytes_ += r.raw;
    weigh(r);
    std::string_view key = r.id;
    by_id_.emplace(key, std::move(run));
    count_held();
}

void ExecveRuns::remove(ExecveRun* run) {
    ExecveOwner& owner = *run->owner;
    if (run->given_up) {
        given_up_.erase(run->given_up);
        given_up_bytes_ -= run->weight;
        owner.given_up_bytes -= run->weight;
    } else {
        unfinished_.erase(run->age);
        owner.unfinished.erase(run->in_owner);
    }
    unlist_from_node(*run);
    bytes_ -= run->weight;
    owner.bytes -= run->weight;
    owners_.leave(owner, run->owner_key);
    raw_bytes_ -= run->raw;
    by_id_.erase(by_id_.find(std::string_view(run->id)));
    count_held();
    if (high_water_ >= kTrimAbove && bytes_ <= kTrimBelow) {
        high_water_ = bytes_;
        trim_due_.store(true, std::memory_order_relaxed);
    }
}

void ExecveRuns::keep_ended(const ExecveRun& run, std::size_t last_record, bool with_report) {
    auto ended = std::make_unique<ExecveEnded>();
    ended->last_record = last_record;
    ended->journaled = run.journaled;
    ended->raw = run.raw;
    if (with_report) ended->report = run.report();
    if (run.given_up) {
        ended->given_up = true;
        ended->node = run.node;
        ended->stamp = run.stamp;
        ended->unsaid = run.unsaid;
        if (run.unsaid) ended->owner_key = run.owner_key;
    }
    keep_id(run.id, std::move(ended));
}

void ExecveRuns::keep_id(const std::string& id, std::unique_ptr<ExecveEnded> ended) {
    forget_ended(id);
    ended->until = records_ + ended_kept_records_;
    if (ended->given_up) ++given_up_ids_;
    ended_raw_bytes_ += ended->raw;
    ended_order_.emplace_back(ended->until, id);
    if (ended->raw > 0) {
        ended->in_file = ++ended_files_;
        ended_in_file_.emplace(ended->in_file, id);
    }
    ended_.emplace(id, std::move(ended));
    count_held();
}

void ExecveRuns::forget_ended(std::string_view id) {
    auto it = ended_.find(id);
    if (it == ended_.end()) return;
    ended_raw_bytes_ -= it->second->raw;
    ended_in_file_.erase(it->second->in_file);
    if (it->second->given_up) --given_up_ids_;
    ended_.erase(it);
    count_held();
}

void ExecveRuns::let_go_of_records(std::string_view id, ExecveEnded& ended, bool end_frame) {
    ended_in_file_.erase(ended.in_file);
    ended.in_file = 0;
    if (ended.raw == 0) return;
    ended_raw_bytes_ -= ended.raw;
    ended.raw = 0;
    ended.journaled = false;
    ended.report.reset();
    // A run of the same id held again (its records read again) keeps the frames.
    if (!end_frame || find(id)) return;
    journal(ExecveJournal::Ended, id);
    if (!ended.given_up) return;
    // Its id stays while its records may still come, after a kill too.
    journal(ExecveJournal::GivenUp, id, given_up_frame("k", ended.unsaid, ended.owner_key));
    ended.marked = journal_ && !journal_down_;
}

bool ExecveRuns::stale(std::string_view node, std::int64_t stamp, std::string_view now_node, std::int64_t now) const {
    if (stamp < 0) return true;
    std::int64_t newest = node == now_node ? now : -1;
    if (auto it = nodes_.find(node); it != nodes_.end()) newest = std::max(newest, it->second->newest);
    return newest - stamp > kStaleSeconds;
}

void ExecveRuns::retire_ended(std::string_view now_node, std::int64_t now) {
    // Past the bound of what runs held may take (records far longer than the kernel writes),
    // the oldest records leave the journal early, so that it stays within its bound; their ids
    // stay until due.
    while (ended_raw_bytes_ > owners_.bytes_limit() && !ended_in_file_.empty()) {
        std::string id = ended_in_file_.begin()->second;
        let_go_of_records(id, *ended_.find(std::string_view(id))->second);
    }
    while (!ended_order_.empty() && ended_order_.front().first < records_) {
        std::string id = std::move(ended_order_.front().second);
        std::uint64_t until = ended_order_.front().first;
        ended_order_.pop_front();
        auto it = ended_.find(std::string_view(id));
        if (it == ended_.end() || it->second->until != until) continue;  // kept again since
        ExecveEnded& e = *it->second;
        if (e.given_up && given_up_ids_ <= kGivenUpIdsKept && !stale(e.node, e.stamp, now_node, now)) {
            // Its records may still come (a process the kernel held back): its id stays, its
            // records leave the journal, its report long since written.
            let_go_of_records(id, e);
            e.until = records_ + ended_kept_records_;
            ended_order_.emplace_back(e.until, std::move(id));
            continue;
        }
        bool in_file = it->second->raw > 0 || it->second->marked;
        forget_ended(id);
        // A run of the same id held again (its records read again) keeps the frames.
        if (in_file && !find(id)) journal(ExecveJournal::Ended, id);
    }
}

RunReport ExecveRuns::end(ExecveRun* run, std::string_view last_line) {
    RunReport report = run->report();
    std::size_t last = 0;
    if (!last_line.empty()) {
        // Its last record too: should the process die before the event is written, the run is
        // taken again whole from the journal, and that record, read again, gives it again.
        journal_record(*run, last_line, false);
        last = record_hash(last_line);
    }
    keep_ended(*run, last, false);
    remove(run);
    return report;
}

void ExecveRuns::give_up(ExecveRun& run, std::optional<GivenUpBound> bound) {
    if (run.given_up) return;
    run.given_up = ++order_;
    given_up_bytes_ += run.weight;
    run.owner->given_up_bytes += run.weight;
    unfinished_.erase(run.age);
    run.owner->unfinished.erase(run.in_owner);
    given_up_.emplace(run.given_up, &run);
    unlist_from_node(run);
    if (bound) {
        run.unsaid = bound;
        // (Taken again from the journal: told once it is read, should no frame say it was.)
        if (replaying_)
            replayed_last_.emplace(run.owner_key, *bound);
        else
            unsaid_ids_.push_back(run.id);
    }
    journal(ExecveJournal::GivenUp, run.id, given_up_frame("", run.unsaid, run.owner_key));
}

void ExecveRuns::give_up_stale(std::string_view node, std::int64_t seconds) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    it->second->newest = std::max(it->second->newest, seconds);
    std::int64_t newest = it->second->newest;
    // Each run is given up once: the cost is paid by the run, not by the record.
    while ((it = nodes_.find(node)) != nodes_.end()) {
        auto& open = it->second->open;
        if (open.empty() || newest - open.begin()->first <= kStaleSeconds) break;
        give_up(*open.begin()->second);
    }
}

void ExecveRuns::make_room(ExecveOwner& owner) {
    owners_.make_room(
        owner, bytes_, given_up_bytes_, [this](ExecveRun& run, GivenUpBound bound) { give_up(run, bound); },
        [this](const ExecveOwner& whose, std::size_t runs, GivenUpBound bound) {
            // Said by the process that gave them up: taken again from the journal, they are said
            // once it is read (say_unsaid_before_stop()).
            if (replaying_) return;
            say(lines_.given_up(whose.name, runs, bound, GivenUpLines::Clock::now()));
        });
}

void ExecveRuns::say(const std::string& line) {
    if (line.empty()) {
        // Held back: told when the interval ends, whether or not a record comes then (should
        // the timer have no thread, by the first record after it).
        if (auto due = lines_.due_at()) timer_down_ = !timer_->arm(*due);
        return;
    }
    print_pair(kLabel, PyError::message("ValueError", line));
    said(std::move(unsaid_ids_));
    unsaid_ids_.clear();
}

void ExecveRuns::said(std::vector<std::string> ids) {
    // Printed before it is kept as said: a kill between the two says them again after the
    // start, rather than never.
    for (const std::string& id : ids) {
        if (ExecveRun* run = find(id); run && run->unsaid) {
            run->unsaid.reset();
        } else if (auto e = ended_.find(std::string_view(id)); e != ended_.end() && e->second->unsaid) {
            e->second->unsaid.reset();
            e->second->owner_key.clear();
        } else {
            continue;
        }
        if (journal_keeps(id)) journal(ExecveJournal::GivenUp, id, "s");
    }
}

void ExecveRuns::say_unsaid_before_stop() {
    if (!replayed_last_) return;
    auto [owner_key, bound] = std::move(*replayed_last_);
    replayed_last_.reset();
    std::vector<std::string> ids;
    for (const auto& [id, run] : by_id_)
        if (run->unsaid) ids.emplace_back(id);
    for (const auto& [id, e] : ended_)
        if (e->unsaid) ids.emplace_back(id);
    if (ids.empty()) return;
    std::string_view node = std::string_view(owner_key).substr(0, owner_key.rfind(' ') + 1);
    print_pair(kLabel, PyError::message("ValueError", lines_.before_stop(ids.size(), owner_name(owner_key, node), bound)));
    said(std::move(ids));
}

void ExecveRuns::say_when_due() {
    std::string line;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        line = lines_.due(GivenUpLines::Clock::now());
        if (line.empty()) {
            if (auto due = lines_.due_at()) timer_down_ = !timer_->arm(*due);
            return;
        }
        ids.swap(unsaid_ids_);
    }
    // Without the lock: a parser's thread holds the interpreter while it waits for it.
    print_pair(kLabel, PyError::message("ValueError", line));
    std::lock_guard<std::mutex> lock(mutex_);
    said(std::move(ids));
}

RecordOutcome ExecveRuns::take(std::string_view line) {
    auto id = record_id(line);
    if (!id) return {};
    if (!opened_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_journal();
    }
    if (id->type != "EXECVE" && id->type != "SYSCALL" && held_.load(std::memory_order_relaxed) == 0) return {};
    std::unique_lock<std::mutex> lock(mutex_);
    // Made in place and returned as it is: a report's strings are neither moved nor copied.
    RecordOutcome outcome = take_locked(line, *id);
    lock.unlock();
    if (trim_due_.load(std::memory_order_relaxed)) give_back_memory();
    return outcome;
}

RecordOutcome ExecveRuns::take_line_locked(std::string_view line) {
    auto id = record_id(line);
    if (!id) return {};
    return take_locked(line, *id);
}

bool ExecveRuns::take_orphan_context(ExecveRun& run, std::string_view type, std::string_view body) {
    bool quoted = false;
    if (type == "CWD") {
        if (auto cwd = field_value(body, "cwd", quoted)) run.cwd = shown_value(*cwd, quoted, false);
    } else if (type == "PATH") {
        auto item = field_value(body, "item", quoted);
        auto name = field_value(body, "name", quoted);
        if (item && *item == "0" && name) run.path = shown_value(*name, quoted, false);
    } else if (type == "PROCTITLE") {
        if (auto title = field_value(body, "proctitle", quoted)) run.title = shown_value(*title, quoted, true);
        return true;  // the last record the kernel writes of the event
    } else if (type == "EOE") {
        return true;
    }
    return false;
}

RecordOutcome ExecveRuns::take_orphan(std::string key, std::string_view node, std::string_view seconds,
                                      std::int64_t stamp, std::string_view line) {
    RecordOutcome outcome;
    outcome.kind = RecordOutcome::Held;
    auto fresh = std::make_unique<ExecveRun>();
    fresh->orphan = true;
    fresh->id = std::move(key);
    fresh->node.assign(node);
    fresh->seconds.assign(seconds);
    fresh->stamp = stamp;
    fresh->raw = line.size();
    fresh->owner_key = recent_owners_.find(fresh->id, node);
    bool applied = fresh->apply(tokens_buffer);
    ExecveRun& run = *fresh;
    journal_record(run, line, true);
    add(std::move(fresh));
    if (!applied) give_up(run);
    make_room(*run.owner);
    return outcome;
}

RecordOutcome ExecveRuns::take_locked(std::string_view line, const ExecveRecordId& id) {
    RecordOutcome outcome;
    ++records_;
    if (timer_down_ && !unsaid_ids_.empty()) {
        // Once the interval is over: the timer had no thread to tell them.
        if (std::string line = lines_.due(GivenUpLines::Clock::now()); !line.empty()) say(line);
    }
    bool execve = id.type == "EXECVE";
    // Read only where a run's age is looked at: not for most records.
    std::int64_t seconds = -2;
    auto stamp = [&] {
        if (seconds == -2) {
            auto n = decimal(id.seconds);
            seconds = n ? *n : -1;
        }
        return seconds;
    };
    if (!ended_order_.empty() && ended_order_.front().first < records_) retire_ended(id.node, stamp());
    if (!nodes_.empty() && stamp() >= 0) give_up_stale(id.node, seconds);
    bool syscall = id.type == "SYSCALL";
    if (syscall) {
        recent_owners_.note(id.node, id.stamp, run_owner_user(id.body));
        return outcome;
    }
    if (!execve && by_id_.empty()) return outcome;
    // Reused: a record that makes no run (most) allocates nothing for its id.
    thread_local std::string key;
    key.assign(id.node).append(id.stamp);

    std::vector<Token>& tokens = tokens_buffer;
    bool known_form = execve && record_tokens(id.body, tokens);

    ExecveRun* run = find(key);
    if (!known_form) {
        if (!run) return outcome;
        // A record of the run's event that is no EXECVE record (CWD, PATH, PROCTITLE): the
        // kernel has written all it wrote of the arguments. One whose first records were lost
        // takes what they tell, up to the last of them.
        if (run->orphan && !execve && !run->given_up) {
            bool last = take_orphan_context(*run, id.type, id.body);
            journal_record(*run, line, false);
            run->raw += line.size();
            raw_bytes_ += line.size();
            weigh(*run);
            if (!last) {
                make_room(*run->owner);
                return outcome;
            }
        }
        give_up(*run);
        return outcome;
    }
    bool has_argc = !tokens.empty() && tokens.front().kind == Token::Argc;
    bool has_parts = std::any_of(tokens.begin(), tokens.end(),
                                 [](const Token& t) { return t.kind == Token::Length || t.kind == Token::Part; });
    if (has_argc) {
        std::int64_t argc = tokens.front().index;
        std::int64_t last = -1;
        for (const Token& t : tokens)
            if (t.kind == Token::Whole) last = t.index;
        // Every argument whole in this record (or none named, as a record cut short): the
        // ordinary reading.
        if (!has_parts && (last < 0 || last >= argc - 1)) {
            if (run) give_up(*run);
            return outcome;
        }
        if (run) {
            // Read again: a replay starts the run over, but for one given up, whose report
            // stands.
            if (run->given_up) {
                outcome.kind = RecordOutcome::Held;
                return outcome;
            }
            remove(run);
            // That frame ends whatever the file held of the id.
            journal(ExecveJournal::Ended, key);
            auto ended = ended_.find(std::string_view(key));
            if (ended != ended_.end()) let_go_of_records(key, *ended->second, false);
            run = nullptr;
        }
        auto fresh = std::make_unique<ExecveRun>();
        fresh->id = std::move(key);
        fresh->node.assign(id.node);
        fresh->seconds.assign(id.seconds);
        fresh->stamp = stamp();
        fresh->argc = argc;
        fresh->argc_text = std::to_string(argc);
        fresh->raw = line.size();
        if (!fresh->apply(tokens)) return outcome;  // a first record out of form: read as it is
        if (fresh->complete()) {
            outcome.kind = RecordOutcome::Report;
            outcome.report = fresh->report();
            return outcome;
        }
        outcome.kind = RecordOutcome::Held;
        fresh->owner_key = recent_owners_.find(fresh->id, id.node);
        ExecveRun& held = *fresh;
        journal_record(held, line, true);
        add(std::move(fresh));
        make_room(*held.owner);
        return outcome;
    }
    bool continuation = !tokens.empty() && tokens.front().kind != Token::Argc;
    if (!continuation) return outcome;
    // A continuation gives no event of its own.
    outcome.kind = RecordOutcome::Held;
    if (!run) {
        auto ended = ended_.find(std::string_view(key));
        if (ended == ended_.end()) {
            // Its run's first records never reached this process: it still tells what it can.
            return take_orphan(std::move(key), id.node, id.seconds, stamp(), line);
        }
        // The last record of a run taken again from the journal after a crash, read again:
        // its event may have been lost with the process.
        ExecveEnded& e = *ended->second;
        if (e.report && e.last_record == record_hash(line)) {
            outcome.kind = RecordOutcome::Report;
            outcome.report = std::move(*e.report);
            e.report.reset();
            return outcome;
        }
        // A run given up goes on while the kernel writes it (under a flood, for tens of
        // thousands of records): its id is kept as long as its records come.
        e.until = records_ + ended_kept_records_;
        ended_order_.emplace_back(e.until, ended->first);
        return outcome;
    }
    if (run->given_up) return outcome;
    if (run->already_read(tokens)) return outcome;
    bool applied = run->apply(tokens);
    if (applied && run->complete()) {
        if (replaying_) {
            keep_ended(*run, record_hash(line), true);
            remove(run);
            return outcome;
        }
        outcome.kind = RecordOutcome::Report;
        outcome.report = end(run, line);
        return outcome;
    }
    journal_record(*run, line, false);
    run->raw += line.size();
    raw_bytes_ += line.size();
    weigh(*run);
    if (!applied) give_up(*run);
    make_room(*run->owner);
    return outcome;
}

std::optional<RunReport> ExecveRuns::take_given_up() {
    if (idle()) return std::nullopt;
    std::optional<RunReport> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_journal();
        if (given_up_.empty()) return std::nullopt;
        report = end(given_up_.begin()->second);
    }
    if (trim_due_.load(std::memory_order_relaxed)) give_back_memory();
    return report;
}

std::size_t ExecveRuns::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t ExecveRuns::bytes_of(const std::string& owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owners_.bytes_of(owner);
}

std::size_t ExecveRuns::runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_id_.size();
}

std::size_t ExecveRuns::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.size();
}

std::size_t ExecveRuns::given_up_ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_up_ids_;
}

void ExecveRuns::give_back_memory() {
    if (!trim_due_.exchange(false)) return;
    // Now, and twice more while syslog-ng's queues let go of the flood's events. One thread
    // at a time; it holds nothing of this object.
    static std::atomic<bool> trimming{false};
    if (trimming.exchange(true)) return;
    try {
        std::thread([] {
            malloc_trim(0);
            for (int wait : {5, 20}) {
                std::this_thread::sleep_for(std::chrono::seconds(wait));
                malloc_trim(0);
            }
            trimming.store(false);
        }).detach();
    } catch (const std::system_error&) {
        trimming.store(false);
        malloc_trim(0);
    }
}

}  // namespace zorva
