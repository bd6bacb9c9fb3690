#include "classification/audit_parser.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "parsers/audit_record_source.h"
#include "system/account_ids.h"
#include "system/account_tables.h"
#include "support/diag.h"
#include "system/local_time.h"
#include "text/py_int.h"
#include "support/utf8.h"
#include "support/text_hash.h"
#include "text/utf8_decode.h"

namespace zorva {

// Read as "\((\d+).\d+:", a long run of digits that no ":" ends would make the engine try
// every split of it, each scanning the rest of the run: the square of the run. Only two splits
// can succeed: the whole run (any character next), or all but two digits when ":" ends the
// run (a shorter split reaches the same ":" and fails as that one does). The look-ahead keeps
// those two, in the same order: the same matches and groups, at a cost linear in the line.
#define ZORVA_STAMP R"( msg=audit\((?P<timestamp>\d+)(?:(?!\d)|(?=\d\d:)).\d+:\d+\): )"
const char* const kAuditStampPattern = ".*" ZORVA_STAMP ".*";
// Its literal and what follows; the leading ".*" then only has to reach the literal.
constexpr std::string_view kStampLiteral = " msg=audit(";
const char* const kStampTailPattern = ZORVA_STAMP;
#undef ZORVA_STAMP

namespace {

constexpr const char* kLabel = "ModZorvaAuditParser.parse()";

// Arguments up to this index are read whatever the line shows; beyond it only those the
// line names, so a forged argc cannot make the loop run for billions of indices.
constexpr std::int64_t kArgumentsReadBlindly = 256;

class SystemAccountLookup final : public AccountLookup {
public:
    std::optional<std::string> user_name(std::uint32_t uid) const override { return find_user_name(uid); }
    std::optional<std::string> group_name(std::uint32_t gid) const override { return find_group_name(gid); }
    std::optional<std::uint32_t> group_id(const std::string& name) const override { return find_group_id(name); }
};

const Field kMessage("MESSAGE");
const Field kRecordType(".auditd.type");
const Field kArgc(".auditd.argc");
const Field kCommandArguments(".auditd.cmdargs");
const Field kUnixtime(".auditd.unixtime");
const Field kTime(".auditd.time");
const Field kOperation(".auditd.msg.op");
const Field kAccountId(".auditd.msg.id");
const Field kAccount(".auditd.msg.acct");
const Field kRunReport(kRunReportPair);

// The arguments read whatever the line shows, by index.
const std::array<Field, kArgumentsReadBlindly + 1>& blind_arguments() {
    static const auto fields = [] {
        std::array<Field, kArgumentsReadBlindly + 1> all;
        for (size_t i = 0; i < all.size(); ++i) all[i] = Field(".auditd.a" + std::to_string(i));
        return all;
    }();
    return fields;
}

// A message value that must be strict UTF-8; nullopt when it is not or cannot be read. Its
// callers are done with it before they write to the message.
template <class Key>
std::optional<std::string_view> read_text(const Message& msg, const Key& key) {
    try {
        std::string_view value;
        if constexpr (std::is_same_v<Key, Field>)
            value = msg.read(key, As::Bytes);
        else
            value = msg.read_named(key, As::Bytes);
        if (!utf8_decodes(value)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// str.isspace() of a code point.
bool is_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// str.isspace() of an ASCII character.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// str.strip() of the text, in place. Arguments are mostly ASCII, which needs no decoding.
void strip(std::string& text) {
    if (ascii_only(text)) {
        size_t begin = 0, end = text.size();
        while (begin < end && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
        while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
        text.erase(end).erase(0, begin);
        return;
    }
    std::u32string cps = decode_utf8_lossy(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && is_space(cps[begin])) ++begin;
    while (end > begin && is_space(cps[end - 1])) --end;
    text.clear();
    for (size_t i = begin; i < end; ++i) append_utf8(text, cps[i]);
}

// Indices N above the blind range that the line names as "aN=".
std::set<std::int64_t> named_argument_indices(std::string_view line, std::int64_t last) {
    std::set<std::int64_t> indices;
    for (size_t at = line.find(" a"); at != std::string_view::npos; at = line.find(" a", at + 1)) {
        size_t i = at + 2, digits = i;
        std::int64_t n = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - digits < 18) n = n * 10 + (line[i++] - '0');
        if (i == digits || i >= line.size() || line[i] != '=') continue;
        if (n > kArgumentsReadBlindly && n <= last) indices.insert(n);
    }
    return indices;
}

// int() of the argument count; a count too large for 64 bits still counts as huge.
std::int64_t argument_count(std::string_view text) {
    if (auto n = parse_py_int(text, IntSource::Bytes)) return *n;
    std::string_view digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    return std::numeric_limits<std::int64_t>::max();
}

// This thread's buffers of the reader: a warm reader allocates nothing per record. Reached
// through a call of its own, so that the thread's storage is looked up once per step rather
// than at every use.
struct ReaderBuffers {
    std::string cleaned;
    std::string seconds;
    std::string arguments;
    Captures stamp;
};

[[gnu::noinline]] ReaderBuffers& reader_buffers() {
    thread_local ReaderBuffers buffers;
    return buffers;
}

// Whether every byte is printable ASCII (0x20 to 0x7e), tested a word at a time: the text
// before the stamp is most of a long line.
bool printable_ascii(std::string_view s) {
    if (s.size() < 8) return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // A byte of 0x80 or more shows its high bit; below 0x20, adding 0x60 leaves it clear; 0x7f
    // plus 1 sets it. Bytes below 0x80 never carry into the next, and a word with a byte above
    // is refused whatever the carries.
    auto bad = [](std::uint64_t w) { return (w | ~(w + 0x6060606060606060ull) | (w + 0x0101010101010101ull)) & kHigh; };
    std::uint64_t any = bad(ValueNameHash::load(s.data() + s.size() - 8));
    for (size_t at = 0; at + 8 <= s.size(); at += 8) any |= bad(ValueNameHash::load(s.data() + at));
    return any == 0;
}

std::optional<std::uint32_t> account_id(std::string_view text) {
    auto n = parse_py_int(text, IntSource::Text);
    if (!n || *n < 0 || *n > 0xffffffffLL) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// "<digits>.<digits>:<digits>" at the start of `rest`, as auditd writes a record's id: its
// length and that of its seconds.
struct PlainRecordId {
    size_t size;
    size_t seconds;
};

std::optional<PlainRecordId> plain_record_id(std::string_view rest) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return std::nullopt;
    size_t seconds = i;
    if (i < rest.size() && rest[i] == '.' && (++i, digits()) && i < rest.size() && rest[i] == ':' && (++i, digits()))
        return PlainRecordId{i, seconds};
    return std::nullopt;
}


}  // namespace

std::optional<std::string_view> audit_record_head(std::string_view line) {
    // Where auditd writes them, before anything a record's sender chose: so nobody but the
    // kernel and auditd decide what this answers.
    auto type = leading_record_type(line);
    if (!type) return std::nullopt;
    size_t at = static_cast<size_t>(type->data() + type->size() - line.data());
    if (line.substr(at, kStampLiteral.size()) != kStampLiteral) return std::nullopt;
    at += kStampLiteral.size();
    auto id = plain_record_id(line.substr(at));
    if (!id || line.substr(at + id->size, 1) != ")") return std::nullopt;
    return line.substr(0, at + id->size + 1);
}

const AccountLookup& system_account_lookup() {
    static const SystemAccountLookup lookup;
    return lookup;
}

void keep_own_record_type(Message& msg) {
    std::string own;
    try {
        std::string_view line = msg.read(kMessage, As::Bytes);
        auto type = leading_record_type(line);
        if (!type) return;
        auto parsed = read_text(msg, kRecordType);
        if (parsed && *parsed == *type) return;
        // An empty or missing type is corrected too (a user's "type=" with nothing after it
        // leaves it empty, and the empty value selects the events that name no type), where
        // the line opens as a whole record does, "<type> msg=audit(<id>): " in printable ASCII,
        // which is a stamp the readers took.
        if (!parsed || parsed->empty()) {
            auto head = audit_record_head(line);
            if (!head || line.substr(head->size(), 2) != ": " || !printable_ascii(*head)) return;
        }
        own.assign(*type);
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        return;  // the readers have told of a MESSAGE they cannot read
    }
    msg.write(kRecordType, own);
}

AuditRecordReader::AuditRecordReader(const AccountLookup& accounts, ExecveRuns& runs)
    : stamp_(kAuditStampPattern), stamp_tail_(kStampTailPattern), accounts_(accounts), runs_(runs) {}

std::optional<std::string_view> AuditRecordReader::stamp_seconds(std::string_view line) const {
    // Every match holds the literal; the greedy ".*" settles on its last place where the rest
    // matches. When the text before the last one is plain printable ASCII (no line end the
    // ".*" could stop at), matching the tail there gives that same answer without walking
    // the whole line twice; anything else takes the whole pattern.
    //
    // The last place of the literal is found from the end by its closing "(", which a line
    // holds few of. An empty line's view may have no data pointer, which memrchr must not get.
    constexpr size_t kBeforeParen = kStampLiteral.size() - 1;
    size_t at = std::string_view::npos;
    for (size_t end = line.size(); end > kBeforeParen;) {
        const void* hit = memrchr(line.data() + kBeforeParen, '(', end - kBeforeParen);
        if (!hit) break;
        size_t paren = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
        if (std::memcmp(line.data() + paren - kBeforeParen, kStampLiteral.data(), kBeforeParen) == 0) {
            at = paren - kBeforeParen;
            break;
        }
        end = paren;
    }
    if (at == std::string_view::npos) return std::nullopt;
    bool plain = printable_ascii(line.substr(0, at));
    if (plain) {
        // The usual "<digits>.<digits>:<digits>): " is what the pattern's first try takes
        // whole: its seconds are the first digits.
        std::string_view rest = line.substr(at + kStampLiteral.size());
        if (auto id = plain_record_id(rest); id && rest.substr(id->size, 3) == "): ")
            return rest.substr(0, id->seconds);
    }
    Captures& stamp = reader_buffers().stamp;
    if (plain && stamp_tail_.match(line.substr(at), &stamp, kLabel)) return stamp["timestamp"];
    if (!stamp_.match(line, &stamp, kLabel)) return std::nullopt;
    return stamp["timestamp"];
}

Verdict AuditRecordReader::read(Message& msg) const {
    Verdict verdict = read_record(msg);
    keep_own_record_type(msg);
    return join_records(msg, verdict);
}

namespace {

const Field kProgram(".auditd.a0");

// The run's command line as ".auditd.cmdargs" shows it: stripped as the arguments of one
// record are; past its bound its head and its tail (each at a character's edge) with the bytes
// left out between them; marked when the run's last records never came.
std::string shown_command_line(const RunReport& run) {
    std::string text;
    if (run.left_out == 0) {
        text = run.head;
    } else {
        std::string_view head = run.head, tail = run.tail;
        std::uint64_t left_out = run.left_out;
        size_t end = head.size();
        while (end > 0 && end + 4 > head.size() && (static_cast<unsigned char>(head[end - 1]) & 0xc0) == 0x80) --end;
        if (end > 0 && static_cast<unsigned char>(head[end - 1]) >= 0xc0) --end;
        if (!utf8_decodes(head.substr(end))) {
            left_out += head.size() - end;
            head = head.substr(0, end);
        }
        size_t begin = 0;
        while (begin < 3 && begin < tail.size() && (static_cast<unsigned char>(tail[begin]) & 0xc0) == 0x80) ++begin;
        left_out += begin;
        tail.remove_prefix(begin);
        text.reserve(head.size() + tail.size() + 48);
        text.append(head).append(" ... [cut: ").append(std::to_string(left_out)).append(" bytes] ... ").append(tail);
    }
    strip(text);
    if (!run.complete) text += text.empty() ? "[incomplete]" : " [incomplete]";
    return text;
}

void write_run(Message& msg, const RunReport& run) {
    // A run given up comes out on another record, which gives no event of its own: it takes
    // the run's own opening, by which the destinations know the event when it comes again
    // (whichever record carries it then), and which no other event has.
    // (A run whose first records were lost has no argc to show.)
    if (!run.complete) msg.write(kMessage, run.record + (run.argc.empty() ? ":" : ": argc=" + run.argc));
    msg.write(kRunReport, run.orphan ? kRunReportLost : "1");
    msg.write(kRecordType, "EXECVE");
    if (!run.argc.empty()) msg.write(kArgc, run.argc);
    msg.write(kProgram, run.program);
    std::string line = shown_command_line(run);
    if (!line.empty()) msg.write(kCommandArguments, line);
    msg.write(kUnixtime, run.seconds);
    if (auto epoch = parse_py_int(run.seconds, IntSource::Text)) msg.write(kTime, local_iso_second(*epoch));
}

}  // namespace

Verdict AuditRecordReader::join_records(Message& msg, Verdict verdict) const {
    RecordOutcome outcome;
    try {
        std::string_view line = msg.read(kMessage, As::Bytes);
        std::string_view type = leading_record_type(line).value_or(std::string_view());
        // A SYSCALL record names who runs the program its EXECVE records will show.
        if (type != "EXECVE" && type != "SYSCALL" && runs_.idle()) return verdict;
        outcome = runs_.take(line);
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        return verdict;  // the readers have told of a MESSAGE they cannot read
    }
    switch (outcome.kind) {
        case RecordOutcome::Ordinary:
            return verdict;
        case RecordOutcome::Held:
            return Verdict::Reject;
        case RecordOutcome::Report:
            write_run(msg, outcome.report);
            return Verdict::Classify;
    }
    return verdict;
}

bool AuditRecordReader::carry_given_up(Message& msg) const {
    auto run = runs_.take_given_up();
    if (!run) return false;
    write_run(msg, *run);
    return true;
}

Verdict AuditRecordReader::read_record(Message& msg) const {
    ReaderBuffers& buffers = reader_buffers();
    std::string& cleaned = buffers.cleaned;
    std::string& seconds = buffers.seconds;
    std::string_view line;
    std::optional<std::string_view> stamp;
    try {
        // Used only before the first write below: the line is long, and need not be copied.
        line = msg.read(kMessage, As::Bytes);
        if (!utf8_decodes(line)) {
            cleaned = utf8_ignoring_errors(line);
            line = cleaned;
        }
        stamp = stamp_seconds(line);
        if (!stamp) return Verdict::Classify;
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        print_pair(kLabel, e.value());
        return Verdict::Classify;
    }
    // Copied: the writes below may replace the message's bytes the line views.
    seconds.assign(*stamp);

    std::string& arguments = buffers.arguments;
    command_arguments(msg, line, arguments);
    if (!arguments.empty()) msg.write(kCommandArguments, arguments);
    msg.write(kUnixtime, seconds);
    auto epoch = parse_py_int(seconds, IntSource::Text);
    if (!epoch)
        throw Error({"OverflowError", {PyArg::native("timestamp out of range for platform time_t")}, {}});
    msg.write(kTime, local_iso_second(*epoch));

    update_accounts(msg);
    return Verdict::Classify;
}

void AuditRecordReader::command_arguments(const Message& msg, std::string_view line, std::string& out) const {
    out.clear();
    std::int64_t argc = 0;
    try {
        argc = argument_count(msg.read(kArgc));
    } catch (...) {
    }
    std::int64_t last = argc - 1;
    if (last < 1) return;
    constexpr std::string_view kArgumentPrefix = ".auditd.a";
    char name[32];
    std::memcpy(name, kArgumentPrefix.data(), kArgumentPrefix.size());
    auto append = [&](std::int64_t index) {
        std::optional<std::string_view> value;
        if (index <= kArgumentsReadBlindly) {
            value = read_text(msg, blind_arguments()[static_cast<size_t>(index)]);
        } else {
            // An index the line names: not made a field, so a stream of them cannot grow the table.
            char* end = std::to_chars(name + kArgumentPrefix.size(), name + sizeof name, index).ptr;
            value = read_text(msg, std::string_view(name, static_cast<size_t>(end - name)));
        }
        if (value) {
            out += *value;
            out += ' ';
        }
    };
    for (std::int64_t i = 1; i <= std::min(last, kArgumentsReadBlindly); ++i) append(i);
    if (last > kArgumentsReadBlindly)
        for (std::int64_t i : named_argument_indices(line, last)) append(i);
    strip(out);
}

void AuditRecordReader::update_accounts(const Message& msg) const {
    std::string_view op = read_text(msg, kOperation).value_or(std::string_view());
    try {
        if (op == "adding user" || op == "changing name" || op == "changing uid") {
            auto id = read_text(msg, kAccountId);
            if (!id) return;
            auto uid = account_id(*id);
            if (!uid) return;
            if (auto login = accounts_.user_name(*uid)) uid_logins_table().set(*id, *login);
        } else if (op == "adding group to /etc/group") {
            auto id = read_text(msg, kAccountId);
            if (!id) return;
            auto gid = account_id(*id);
            if (!gid) return;
            if (auto name = accounts_.group_name(*gid)) gid_groupnames_table().set(*id, *name);
        } else if (op == "modifying group") {
            auto name = read_text(msg, kAccount);
            if (!name) return;
            if (auto gid = accounts_.group_id(std::string(*name))) gid_groupnames_table().set(std::to_string(*gid), *name);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // A failed look-up changes no table.
    }
}

AuditParser::AuditParser(ParserOptions options, const AccountLookup& accounts)
    : BasicEventParser(std::move(options)), reader_(accounts) {}

AuditParser::AuditParser(ParserOptions options, const EventCatalogue& catalogue, const SyscallTable& syscalls,
                         const AccountLookup& accounts, ExecveRuns& runs)
    : BasicEventParser(std::move(options), catalogue, syscalls), reader_(accounts, runs) {}

bool AuditParser::parse(Message& msg) {
    if (reader_.read(msg) == Verdict::Classify && BasicEventParser::parse(msg)) return true;
    return reader_.carry_given_up(msg) && BasicEventParser::parse(msg);
}

}  // namespace zorva
