#include "execve_runs_before.h"

#include <algorithm>
#include <charconv>

#include "classification/audit_parser.h"
#include "text/hex_digit.h"
#include "text/utf8_decode.h"

namespace zorva::before {

namespace {

// One "name=value" of an EXECVE record: argc, a whole argument "aN", the written length of a
// long one "aN_len", or one of its parts "aN[k]".
struct Token {
    enum Kind { Argc, Whole, Length, Part } kind = Whole;
    std::int64_t index = 0;
    std::int64_t part = 0;
    std::string_view value;
    bool quoted = false;
};

std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

std::optional<Token> token(std::string_view name, std::string_view value, bool quoted) {
    Token t;
    t.kind = Token::Whole;
    t.value = value;
    t.quoted = quoted;
    if (name == "argc") {
        auto n = decimal(value);
        if (!n || quoted) return std::nullopt;
        t.kind = Token::Argc;
        t.index = *n;
        return t;
    }
    if (name.size() < 2 || name[0] != 'a') return std::nullopt;
    size_t digits = 1;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    auto index = decimal(name.substr(1, digits - 1));
    if (!index) return std::nullopt;
    t.index = *index;
    std::string_view rest = name.substr(digits);
    if (rest.empty()) return t;
    if (rest == "_len") {
        auto n = decimal(value);
        if (!n || quoted) return std::nullopt;
        t.kind = Token::Length;
        t.part = *n;
        return t;
    }
    if (rest.size() >= 3 && rest.front() == '[' && rest.back() == ']') {
        auto part = decimal(rest.substr(1, rest.size() - 2));
        if (!part) return std::nullopt;
        t.kind = Token::Part;
        t.part = *part;
        return t;
    }
    return std::nullopt;
}

// The tokens after the record's id: "name=value" separated by blanks, a value quoted whole
// ("..." holds no blank or quote: the kernel writes such an argument in hexadecimal) or bare.
// Reading stops at a 0x1d (auditd's enrichment) or at a word it does not know the form of.
bool record_tokens(std::string_view body, std::vector<Token>& out) {
    out.clear();
    size_t at = 0;
    while (at < body.size()) {
        if (body[at] == ' ') {
            ++at;
            continue;
        }
        if (body[at] == '\x1d') break;
        size_t eq = body.find('=', at);
        if (eq == std::string_view::npos) return false;
        std::string_view name = body.substr(at, eq - at);
        if (name.find(' ') != std::string_view::npos) return false;
        size_t v = eq + 1;
        std::string_view value;
        bool quoted = v < body.size() && body[v] == '"';
        if (quoted) {
            size_t close = body.find('"', v + 1);
            if (close == std::string_view::npos) return false;
            value = body.substr(v + 1, close - v - 1);
            at = close + 1;
        } else {
            size_t end = body.find_first_of(" \x1d", v);
            if (end == std::string_view::npos) end = body.size();
            value = body.substr(v, end - v);
            at = end;
        }
        auto t = token(name, value, quoted);
        if (!t) return false;
        out.push_back(*t);
    }
    return true;
}

// Appends as much of piece as fits under limit, growing the buffer to exactly what it needs
// (at most doubling, never past the limit), so a run's memory is what its limit says.
void append_bounded(std::string& s, std::string_view piece, size_t limit) {
    size_t room = s.size() < limit ? limit - s.size() : 0;
    piece = piece.substr(0, std::min(room, piece.size()));
    if (piece.empty()) return;
    size_t need = s.size() + piece.size();
    if (need > s.capacity()) {
        std::string grown;
        grown.reserve(std::min(limit, std::max(need, 2 * s.capacity())));
        grown.append(s);
        s.swap(grown);
    }
    s.append(piece);
}

void append_hex(std::string& s, std::string_view bytes, size_t limit) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char chunk[256];
    size_t n = 0;
    for (unsigned char b : bytes) {
        chunk[n++] = kDigits[b >> 4];
        chunk[n++] = kDigits[b & 15];
        if (n == sizeof chunk) {
            append_bounded(s, std::string_view(chunk, n), limit);
            n = 0;
        }
    }
    append_bounded(s, std::string_view(chunk, n), limit);
}

// Whether syslog-ng's audit parser takes a hexadecimal value as the kernel's encoding: a byte
// the kernel would not have written in quotes (control, blank, quote, beyond ASCII).
bool needs_hex(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x21 || b > 0x7e || b == '"';
    });
}

}  // namespace

struct ExecveRun {
    std::string id;
    std::string seconds;
    std::string argc_text;
    std::int64_t argc = 0;
    std::string program;
    std::string line;
    std::uint64_t full_length = 0;  // of line, had nothing been cut
    std::int64_t next = 0;          // the argument expected next
    // The long argument being read: its written length, what of it was read, where it starts
    // in its buffer, whether it is in hexadecimal, a digit of a byte split between two parts.
    bool in_parts = false;
    std::int64_t next_part = 0;
    std::uint64_t written = 0;
    std::uint64_t written_read = 0;
    size_t start = 0;
    bool hex = false;
    int nibble = -1;
    std::uint64_t decoded = 0;  // bytes of the long argument, whether kept or not
    std::uint64_t last_record = 0;
    std::uint64_t given_up = 0;  // order of giving up; 0 while it may still complete

    std::string& buffer() { return next == 0 ? program : line; }
    size_t limit() const { return next == 0 ? kProgramLimit : kCommandLineLimit; }

    void open_argument() {
        if (next >= 2) {
            append_bounded(line, " ", kCommandLineLimit);
            ++full_length;
        }
        start = buffer().size();
    }

    // A whole argument, decoded as syslog-ng's audit parser decodes one.
    void whole(const Token& t) {
        open_argument();
        std::string& out = buffer();
        std::uint64_t length = t.value.size();
        bool is_hex = !t.quoted && !t.value.empty() && t.value.size() % 2 == 0 &&
                      std::all_of(t.value.begin(), t.value.end(), [](char c) { return hex_digit(c) >= 0; });
        if (is_hex) {
            std::string bytes;
            for (size_t i = 0; i < t.value.size(); i += 2)
                bytes.push_back(static_cast<char>(hex_digit(t.value[i]) * 16 + hex_digit(t.value[i + 1])));
            if (needs_hex(bytes) && utf8_decodes(bytes)) {
                append_bounded(out, bytes, limit());
                length = bytes.size();
            } else {
                append_bounded(out, t.value, limit());
            }
        } else {
            append_bounded(out, t.value, limit());
        }
        if (next >= 1) full_length += length;
        ++next;
    }

    void begin_parts(const Token& t) {
        open_argument();
        in_parts = true;
        next_part = 0;
        written = static_cast<std::uint64_t>(t.part);
        written_read = 0;
        decoded = 0;
        nibble = -1;
    }

    void part(const Token& t) {
        if (next_part == 0) hex = !t.quoted;
        std::string& out = buffer();
        if (hex) {
            char chunk[256];
            size_t n = 0;
            for (char c : t.value) {
                int d = hex_digit(c);
                if (d < 0) continue;
                if (nibble < 0) {
                    nibble = d;
                    continue;
                }
                chunk[n++] = static_cast<char>(nibble * 16 + d);
                nibble = -1;
                ++decoded;
                if (n == sizeof chunk) {
                    append_bounded(out, std::string_view(chunk, n), limit());
                    n = 0;
                }
            }
            append_bounded(out, std::string_view(chunk, n), limit());
        } else {
            append_bounded(out, t.value, limit());
            decoded += t.value.size();
        }
        written_read += t.value.size();
        ++next_part;
        if (written_read >= written) close_parts();
    }

    void close_parts() {
        in_parts = false;
        std::string& out = buffer();
        std::uint64_t length = decoded;
        if (hex) {
            // As for a whole argument: bytes that are no UTF-8 stay in hexadecimal.
            std::string_view kept = std::string_view(out).substr(start);
            bool cut = decoded > kept.size();
            // A cut may split a character: only what was kept whole is judged.
            size_t judged = kept.size();
            if (cut)
                while (judged > 0 && judged > kept.size() - 4 &&
                       (static_cast<unsigned char>(kept[judged - 1]) & 0xc0) == 0x80)
                    --judged;
            if (cut && judged > 0 && static_cast<unsigned char>(kept[judged - 1]) >= 0xc0) --judged;
            if (!(needs_hex(kept) || cut) || !utf8_decodes(kept.substr(0, judged))) {
                std::string bytes(kept);
                out.resize(start);
                append_hex(out, bytes, limit());
                length = 2 * decoded;
            }
        }
        if (next >= 1) full_length += length;
        ++next;
    }

    bool complete() const { return !in_parts && next >= argc; }

    // Takes the record's tokens in order. false: they do not continue the run (a record lost).
    bool apply(const std::vector<Token>& tokens) {
        for (const Token& t : tokens) {
            if (t.kind == Token::Argc) continue;
            if (t.index != next) return false;
            switch (t.kind) {
                case Token::Whole:
                    if (in_parts) return false;
                    whole(t);
                    break;
                case Token::Length:
                    if (in_parts) return false;
                    begin_parts(t);
                    break;
                case Token::Part:
                    if (!in_parts || t.part != next_part) return false;
                    part(t);
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    // Whether the record's first argument token lies before what the run expects: a record
    // read again (a second parser of the same records, a reload's replay).
    bool already_read(const std::vector<Token>& tokens) const {
        for (const Token& t : tokens) {
            if (t.kind == Token::Argc) continue;
            if (t.index < next) return true;
            if (t.index == next && t.kind == Token::Part && in_parts && t.part < next_part) return true;
            if (t.index == next && t.kind != Token::Part && in_parts) return true;
            return false;
        }
        return true;
    }

    RunReport report() const {
        RunReport r;
        r.record = id.substr(0, id.find("msg=audit(")) + "type=EXECVE " + id.substr(id.find("msg=audit("));
        r.seconds = seconds;
        r.argc = argc_text;
        r.program = program;
        r.command_line = line;
        r.full_length = full_length;
        r.complete = complete();
        return r;
    }

    std::size_t bytes() const {
        return sizeof(ExecveRun) + id.capacity() + seconds.capacity() + argc_text.capacity() + program.capacity() +
               line.capacity();
    }
};

namespace {

// The record's id without its type ("[node=<name> ]msg=audit(<seconds>.<millis>:<serial>)"),
// its type and its seconds.
struct RecordId {
    std::string_view type;
    std::string_view node;
    std::string_view stamp;
    std::string_view seconds;
    std::string_view body;
};

std::optional<RecordId> record_id(std::string_view line) {
    auto head = audit_record_head(line);
    if (!head || head->size() > kRecordIdLimit) return std::nullopt;
    RecordId id;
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

}  // namespace

ExecveRuns::ExecveRuns() { runs_.reserve(kUnfinishedRunsMax + 1); }
ExecveRuns::~ExecveRuns() = default;

ExecveRuns& ExecveRuns::process() {
    static ExecveRuns runs;
    return runs;
}

ExecveRun* ExecveRuns::find(std::string_view id) {
    for (auto& run : runs_)
        if (run->id == id) return run.get();
    return nullptr;
}

void ExecveRuns::remove(ExecveRun* run) {
    runs_.erase(std::find_if(runs_.begin(), runs_.end(), [run](const auto& r) { return r.get() == run; }));
    held_.store(runs_.size(), std::memory_order_relaxed);
}

ExecveRun* ExecveRuns::first_given_up() {
    ExecveRun* first = nullptr;
    for (auto& r : runs_)
        if (r->given_up && (!first || r->given_up < first->given_up)) first = r.get();
    return first;
}

void ExecveRuns::give_up(ExecveRun& run) {
    if (!run.given_up) run.given_up = ++given_up_order_;
}

RecordOutcome ExecveRuns::take(std::string_view line) {
    RecordOutcome outcome;
    auto id = record_id(line);
    if (!id) return outcome;
    bool execve = id->type == "EXECVE";
    if (!execve && held_.load(std::memory_order_relaxed) == 0) return outcome;

    std::vector<Token>& tokens = tokens_buffer;
    bool known_form = execve && record_tokens(id->body, tokens);
    std::string key;
    key.reserve(id->node.size() + id->stamp.size());
    key.append(id->node).append(id->stamp);

    std::lock_guard<std::mutex> lock(mutex_);
    ++records_;
    for (auto& run : runs_)
        if (!run->given_up && records_ - run->last_record > kRecordsBeforeGivingUp) give_up(*run);
    ExecveRun* run = find(key);
    if (!known_form) {
        // A record of the run's event that is no EXECVE record (CWD, PATH, PROCTITLE): the
        // kernel has written all it wrote of the arguments.
        if (run) give_up(*run);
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
            run = nullptr;
        }
        auto fresh = std::make_unique<ExecveRun>();
        fresh->id = std::move(key);
        fresh->seconds.assign(id->seconds);
        fresh->argc = argc;
        fresh->argc_text = std::to_string(argc);
        fresh->last_record = records_;
        if (!fresh->apply(tokens)) return outcome;  // a first record out of form: read as it is
        if (fresh->complete()) {
            outcome.kind = RecordOutcome::Report;
            outcome.report = fresh->report();
            return outcome;
        }
        outcome.kind = RecordOutcome::Held;
        if (runs_.size() >= kUnfinishedRunsMax) {
            // Room for the new run: the oldest unfinished run is given up, and the run given up
            // first is reported here (this record has no event of its own).
            ExecveRun* oldest = nullptr;
            for (auto& r : runs_)
                if (!r->given_up && (!oldest || r->last_record < oldest->last_record)) oldest = r.get();
            if (oldest) give_up(*oldest);
            ExecveRun* first = first_given_up();
            outcome.kind = RecordOutcome::Report;
            outcome.report = first->report();
            remove(first);
        }
        runs_.push_back(std::move(fresh));
        held_.store(runs_.size(), std::memory_order_relaxed);
        return outcome;
    }
    bool continuation = !tokens.empty() && tokens.front().kind != Token::Argc;
    if (!continuation) return outcome;
    // A continuation gives no event of its own; one whose run is unknown (reported already,
    // or begun before syslog-ng started reading) neither.
    outcome.kind = RecordOutcome::Held;
    if (!run || run->given_up) return outcome;
    if (run->already_read(tokens)) return outcome;
    run->last_record = records_;
    if (!run->apply(tokens)) {
        give_up(*run);
        return outcome;
    }
    if (run->complete()) {
        outcome.kind = RecordOutcome::Report;
        outcome.report = run->report();
        remove(run);
    }
    return outcome;
}

std::optional<RunReport> ExecveRuns::take_given_up() {
    if (held_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    ExecveRun* first = first_given_up();
    if (!first) return std::nullopt;
    RunReport report = first->report();
    remove(first);
    return report;
}

std::size_t ExecveRuns::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = runs_.capacity() * sizeof(runs_[0]);
    for (const auto& run : runs_) total += run->bytes();
    return total;
}

std::size_t ExecveRuns::runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.size();
}

std::size_t unfinished_runs_bytes_limit() {
    // Each run: its buffers at their limits, its record id and stamp (at most the id's limit
    // each), its argc and the bookkeeping; the table's slots.
    std::size_t per_run = sizeof(ExecveRun) + kCommandLineLimit + kProgramLimit + 2 * kRecordIdLimit + 32;
    return kUnfinishedRunsMax * per_run + (kUnfinishedRunsMax + 1) * sizeof(std::unique_ptr<ExecveRun>);
}

}  // namespace zorva::before
