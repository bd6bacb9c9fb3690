/*
 * Prepares each event message before parsing. It writes the event's constant pairs under a
 * type-derived prefix, replaces tabs in the audit proctitle, copies or hex-decodes configured
 * pairs, sets the syslog priority and stamps a unique id. It then resolves sudo, user, group and
 * account type. Two paths run these steps in the same order: `PreparationPlan` computes pair
 * names, constant texts and codes once per params and replays them, while the general path in
 * `prepare_event` recomputes them per message. The general path is taken when no plan exists or
 * the plan does not serve the running generation. Per-thread buffers hold the names and texts the
 * steps build.
 */
#include "preparation/event_preparation.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "support/error.h"
#include "preparation/identity.h"
#include "text/py_float.h"
#include "support/utf8.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

// Shared by all threads; relaxed order suffices because only distinct values are needed, which
// `fetch_add` gives each call.
std::atomic<std::uint64_t> g_message_counter{0};

// This thread's buffers of the preparation: a warm preparation builds no text. Reached
// through a call of its own, so that the thread's storage is looked up once per step rather
// than at every use.
struct PreparationBuffers {
    std::string prefix;
    std::string pair;
    std::string title;
    std::string unique_id;
    std::string decoded;
};

// The buffers are reused by every step, so a view into one holds only until the next step assigns
// it.
[[gnu::noinline]] PreparationBuffers& preparation_buffers() {
    thread_local PreparationBuffers buffers;
    return buffers;
}

// A code table's names packed side by side, 16 bytes each, for the look-ups of every message:
// a search reads a few cache lines rather than one string object per name.
class PackedCodes {
public:
    // Aborts on a name over 14 bytes or a 25th name; the facility table fills all 24 entries.
    explicit PackedCodes(const std::vector<std::pair<std::string, int>>& table) {
        for (const auto& [name, code] : table) {
            // The tables' names are short; a longer one would be a fault of the table itself.
            if (name.size() > sizeof(Entry::text) || count_ == entries_.size()) std::abort();
            Entry& e = entries_[count_++];
            e.size = static_cast<std::uint8_t>(name.size());
            std::memcpy(e.text, name.data(), name.size());
            e.code = static_cast<std::int8_t>(code);
        }
    }
    // The first entry of that name, as the tables are searched; -1 for none.
    int find(std::string_view name) const {
        for (std::size_t i = 0; i < count_; ++i) {
            const Entry& e = entries_[i];
            // The size is compared first, so `memcmp` never reads past either text.
            if (e.size == name.size() && std::memcmp(e.text, name.data(), name.size()) == 0) return e.code;
        }
        return -1;
    }

private:
    // 1 + 14 + 1 bytes, so each entry is 16 bytes.
    struct Entry {
        std::uint8_t size;
        char text[14];
        std::int8_t code;
    };
    std::array<Entry, 24> entries_{};
    std::size_t count_ = 0;
};

const PackedCodes& facility_codes() {
    static const PackedCodes codes(syslog_facilities());
    return codes;
}

const PackedCodes& severity_codes() {
    static const PackedCodes codes(syslog_priorities());
    return codes;
}

// A name as the event gives it: -1 for anything the table does not hold.
int event_code(const PackedCodes& table, const Json& name) {
    // A list or a map cannot be looked up at all.
    if (name.is_array() || name.is_object()) throw std::invalid_argument("unhashable name");
    // A number, bool or null gives -1, leaving the choice to the message's own name. Containers
    // throw `invalid_argument`, which `prepare_priority` and the plan both treat as "keep the
    // priority".
    return name.is_string() ? table.find(name.get_ref<const std::string&>()) : -1;
}

int message_code(const PackedCodes& table, const Message& msg, Field field, int fallback) {
    std::string_view value = msg.read(field);
    if (!utf8_decodes(value)) throw std::invalid_argument("undecodable name");
    int code = table.find(value);
    // An unknown name takes the fallback: 1 for facility, 5 for severity, as `set_priority` passes
    // them.
    return code < 0 ? fallback : code;
}

bool enabled(const Json& entry, const char* name, bool absent) {
    auto it = entry.find(name);
    // An absent setting takes `absent`; a present one is judged by `switch_on`.
    return it == entry.end() ? absent : switch_on(*it);
}

[[noreturn]] void no_attribute(const Json& value, const char* attribute) {
    // Mirrors Python's text, e.g. "'list' object has no attribute 'get'".
    throw Error({"AttributeError",
                 {PyArg::native("'" + python_type_of(value) + "' object has no attribute '" + attribute + "'")},
                 {}});
}

// An extend entry's settings as the copy reads them. Throws Error(AttributeError) for an entry
// that is not a map.
struct CopySettings {
    bool on;
    bool need_decode;
    // false for a value name that is not a text: the pair is then written empty.
    bool key_is_text;
    // The value name; "" when the entry has none.
    std::string_view key;
};

CopySettings copy_settings(const Json& entry) {
    if (!entry.is_object()) no_attribute(entry, "get");
    // "enabled" defaults to true; a disabled entry writes nothing at all.
    if (!enabled(entry, "enabled", true)) return {false, false, false, {}};
    bool need_decode = enabled(entry, "need-decode", false);
    auto key = entry.find("key");
    // A missing "key" still copies, using an empty value name. A non-text key instead writes the
    // pair empty without reading.
    if (key == entry.end()) return {true, need_decode, true, {}};
    if (!key->is_string()) return {true, need_decode, false, {}};
    return {true, need_decode, true, key->get_ref<const std::string&>()};
}

void copy_value(Message& msg, Field target, const Field* key, bool need_decode) {
    try {
        // Thrown into the catch below, so a non-text name ends like any failed read: an empty
        // target.
        if (!key) throw std::invalid_argument("value name is not a text");
        std::string_view value = msg.read(*key);
        if (!utf8_decodes(value)) throw std::invalid_argument("value is not UTF-8");
        if (need_decode) {
            // Decoded into this thread's buffer: a warm preparation allocates nothing.
            std::string& decoded = preparation_buffers().decoded;
            // Hex that is malformed or decodes to non-UTF-8 leaves the value as read; "6869"
            // becomes "hi".
            if (hex_decode(decoded, value)) value = decoded;
        }
        msg.write(target, value);
    } catch (const std::exception&) {
        msg.write(target, "");
    }
}

void copy_pair(Message& msg, Field target, const Json& entry) {
    CopySettings copy = copy_settings(entry);
    if (!copy.on) return;
    Field key(copy.key);
    copy_value(msg, target, copy.key_is_text ? &key : nullptr, copy.need_decode);
}

// The priority from the event's codes, each -1 when the message's own name decides.
void set_priority(Message& msg, int facility, int severity) noexcept {
    try {
        static const Field facility_field("FACILITY"), severity_field("PRIORITY");
        // For facility "auth" (4) and severity "err" (3), the priority is 4 * 8 + 3 = 35.
        if (facility < 0) facility = message_code(facility_codes(), msg, facility_field, 1);
        if (severity < 0) severity = message_code(severity_codes(), msg, severity_field, 5);
        msg.set_pri(facility * 8 + severity);
    } catch (...) {
        // The message keeps its priority.
    }
}

// "<epoch seconds, 3 decimals>:<counter>" into buf, advancing the counter.
std::string_view next_unique_id(char (&buf)[64]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The interpreter's time.time(): nanoseconds as a double, then divided.
    std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // An instant on a whole second converts from the integer quotient, exactly.
    double seconds = ns % 1000000000 == 0 ? static_cast<double>(ns / 1000000000) : static_cast<double>(ns) / 1e9;
    std::uint64_t counter = g_message_counter.fetch_add(1, std::memory_order_relaxed);
    // "%.3f:%llu" without the formatting machinery.
    char* end = format_fixed3(buf, buf + 40, seconds);
    *end++ = ':';
    end = format_decimal(end, counter);
    return std::string_view(buf, static_cast<size_t>(end - buf));
}

}  // namespace

const std::vector<std::pair<std::string, int>>& syslog_facilities() {
    static const std::vector<std::pair<std::string, int>> table = {
        {"kern", 0},      {"user", 1},     {"mail", 2},     {"daemon", 3},  {"auth", 4},     {"syslog", 5},
        {"lpr", 6},       {"news", 7},     {"uucp", 8},     {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
        {"ntp", 12},      {"security", 13}, {"console", 14}, {"solaris-cron", 15}, {"local0", 16}, {"local1", 17},
        {"local2", 18},   {"local3", 19},  {"local4", 20},  {"local5", 21}, {"local6", 22},  {"local7", 23}};
    return table;
}

const std::vector<std::pair<std::string, int>>& syslog_priorities() {
    // Several names share a code, e.g. "emergency" and "emerg" are both 0.
    static const std::vector<std::pair<std::string, int>> table = {
        {"emergency", 0}, {"critical", 2}, {"error", 3}, {"informational", 6}, {"emerg", 0},   {"alert", 1},
        {"crit", 2},      {"err", 3},      {"warning", 4}, {"notice", 5},      {"info", 6},    {"debug", 7}};
    return table;
}

std::string event_prefix(const Json& type, Generation g) {
    std::string out;
    event_prefix(out, type, g);
    return out;
}

void event_prefix(std::string& out, const Json& type, Generation g) {
    // A type that `truth` finds false gives the default prefix "MSG.zorva-syslog.".
    if (!truth(type)) {
        out.assign("MSG.zorva-syslog.");
        return;
    }
    std::string dumped;
    // A non-text type is used as its JSON dump, e.g. 5 gives "MSG.zorva-5."; `dumped` keeps that
    // text alive for the reference.
    const std::string& text = type.is_string() ? type.get_ref<const std::string&>() : (dumped = type.dump());
    // Under Py2 a type text that is not ASCII throws the encode error.
    if (g == Generation::Py2)
        if (auto e = ascii_encode_error(text, g)) throw Error(*e);
    out.assign("MSG.zorva-").append(text).append(".");
}

void write_constant(Message& msg, Field name, const Json& value) {
    if (value.is_string()) {
        msg.write(name, value.get_ref<const std::string&>());
        return;
    }
    throw Error({"ValueError",
                 {PyArg::native("str or bytes object expected as log message values, got type " +
                                python_type_of(value) + " (key " + std::string(name.name()) + ")")},
                 {}});
}

bool hex_decode(std::string& out, std::string_view text, Generation g) {
    out.clear();
    // An odd length fails with `out` left empty.
    if (text.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        char byte = static_cast<char>(hi << 4 | lo);
        // NUL bytes become blanks: "6100" gives "a ".
        out += byte == '\0' ? ' ' : byte;
    }
    // The bytes must also decode as UTF-8 under `g`; "ff" alone fails here.
    return utf8_decodes(out, g);
}

std::optional<std::string> hex_decode(std::string_view text, Generation g) {
    std::string out;
    if (!hex_decode(out, text, g)) return std::nullopt;
    return out;
}

void prepare_proctitle(Message& msg) {
    static const Field proctitle(".auditd.proctitle");
    std::string_view kept = msg.read(proctitle);
    // An empty value is left unwritten.
    if (kept.empty()) return;
    // Copied: the write replaces the bytes the view shows.
    std::string& title = preparation_buffers().title;
    title.assign(kept);
    // Tabs become blanks; every other byte is kept.
    for (char& c : title)
        if (c == '\t') c = ' ';
    msg.write(proctitle, title);
}

void prepare_priority(Message& msg, const MessageParams& params) noexcept {
    int facility, severity;
    try {
        // Both codes are read before anything is set; a failure in either leaves the priority
        // untouched.
        facility = event_code(facility_codes(), params.syslog_facility());
        severity = event_code(severity_codes(), params.syslog_priority());
    } catch (...) {
        return;  // The message keeps its priority.
    }
    set_priority(msg, facility, severity);
}

void prepare_unique_id(Message& msg, std::string_view prefix) {
    char buf[64];
    std::string_view id = next_unique_id(buf);
    std::string& name = preparation_buffers().unique_id;
    // e.g. "MSG.zorva-syslog.unique_id" for the default prefix.
    name.assign(prefix).append("unique_id");
    msg.write(Field(name), id);
}

std::uint64_t message_counter() { return g_message_counter.load(std::memory_order_relaxed); }

// A failed build leaves `usable_` unset and no block allocated.
PreparationPlan::PreparationPlan(const MessageParams& params) {
    std::string texts;
    std::vector<Pair> pairs;
    try {
        build(params, texts, pairs);
    } catch (...) {
        // What the plan cannot read, the general path reads and reports at its own step.
        return;
    }
    // The block holds the pair records first, then every constant's text starting at `texts_at_`.
    pair_count_ = pairs.size();
    texts_at_ = pair_count_ * sizeof(Pair);
    block_ = std::make_unique<std::byte[]>(texts_at_ + texts.size());
    // Guarded so an empty vector's data pointer is never copied from.
    if (pair_count_) std::memcpy(block_.get(), pairs.data(), texts_at_);
    if (!texts.empty()) std::memcpy(block_.get() + texts_at_, texts.data(), texts.size());
    usable_ = true;
}

void PreparationPlan::build(const MessageParams& params, std::string& texts, std::vector<Pair>& pairs) {
    // Each Span records a constant's offset and length within `texts`, as 32-bit values.
    auto add = [&texts](std::string_view text) {
        Span s{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(text.size())};
        texts.append(text);
        return s;
    };
    // Everything is read as under 3; what 2.7 would refuse only keeps 2.7 off the plan.
    std::string prefix, name;
    event_prefix(prefix, params.type(), Generation::Py3);
    // The view points into `name`, so each Field is built from it before the next `joined` call.
    auto joined = [&](std::string_view tail) -> std::string_view { return name.assign(prefix).append(tail); };
    try {
        // A Py2 failure only stops the plan serving 2.7; the Py3 plan is still built.
        event_prefix(name, params.type(), Generation::Py2);
        sudo_key(params, Generation::Py2);
    } catch (const Error&) {
        serves_py2_ = false;
    }

    const Json& main = params.main();
    if (!main.is_object()) no_attribute(main, "items");
    has_pairs_ = truth(main);
    for (auto it = main.begin(); it != main.end(); ++it) {
        const Json& value = it.value();
        // Aborts the build, so the general path raises its ValueError at its own step.
        if (!value.is_string()) throw std::invalid_argument("a constant that is not a text raises");
        pairs.push_back({Field(joined(it.key())), Field(), add(value.get_ref<const std::string&>()), PairKind::Constant});
    }
    // Constants come first and copies after; `run` splits the list at `constants_`.
    constants_ = pairs.size();

    const Json& extend = params.extend();
    if (!extend.is_object()) no_attribute(extend, "items");
    for (auto it = extend.begin(); it != extend.end(); ++it) {
        CopySettings copy = copy_settings(it.value());
        if (!copy.on) continue;
        // The copy kind is fixed here, so `run` reads no entry settings.
        PairKind kind = !copy.key_is_text ? PairKind::CopyNoName
                        : copy.need_decode ? PairKind::CopyDecoded
                                           : PairKind::Copy;
        pairs.push_back({Field(joined(it.key())), Field(copy.key), Span(), kind});
    }

    try {
        // Only containers throw here, so `run` then skips the priority, as `prepare_priority`
        // returns early.
        facility_ = static_cast<std::int8_t>(event_code(facility_codes(), params.syslog_facility()));
        severity_ = static_cast<std::int8_t>(event_code(severity_codes(), params.syslog_priority()));
    } catch (const std::invalid_argument&) {
        priority_ = false;
    }
    unique_id_pair_ = Field(joined("unique_id"));

    auto key = [&](Key& k, const std::string* value) {
        if (!value) return false;
        k = {true, Field(*value)};
        return true;
    };
    if (auto sudo = sudo_key(params, Generation::Py3)) {
        key(sudo_key_, &*sudo);
        sudo_pair_ = Field(joined("onsudo"));
    }
    if (key(user_key_, username_key(params))) user_pair_ = Field(joined("user"));
    if (key(group_key_, groupname_key(params))) group_pair_ = Field(joined("group"));
    if (auto keys = account_type_keys(params)) {
        account_type_ = true;
        key(account_id_key_, keys->by_id);
        key(account_name_key_, keys->by_name);
        account_type_pair_ = Field(joined("account_type"));
    }
}

void PreparationPlan::run(Message& msg) const {
    const Pair* pair = pairs();
    // Copies follow the constants, matching the order `build` pushed them.
    const Pair* copies = pair + constants_;
    const Pair* end = pair + pair_count_;
    // Constants are written before the proctitle step, the same order as the general path.
    for (; pair != copies; ++pair) msg.write(pair->name, text(pair->value));

    prepare_proctitle(msg);

    for (; pair != end; ++pair)
        copy_value(msg, pair->name, pair->kind == PairKind::CopyNoName ? nullptr : &pair->key,
                   pair->kind == PairKind::CopyDecoded);

    if (priority_) set_priority(msg, facility_, severity_);
    char buf[64];
    // A fresh id and counter value per message, as on the general path.
    msg.write(unique_id_pair_, next_unique_id(buf));
    if (sudo_key_.on) check_sudo_by(msg, sudo_key_.name, sudo_pair_);
    if (user_key_.on) prepare_username_by(msg, user_key_.name, user_pair_);
    if (group_key_.on) prepare_groupname_by(msg, group_key_.name, group_pair_);
    if (account_type_) {
        auto part = [&](const Key& k) { return k.on ? std::optional(k.name) : std::nullopt; };
        prepare_account_type_by(msg, part(account_id_key_), part(account_name_key_), account_type_pair_);
    }
}

void prepare_event(Message& msg, const MessageParams& params) {
    // Only a plan that serves the running generation is replayed; otherwise every step is
    // recomputed below.
    if (const PreparationPlan* plan = params.plan(); plan && plan->serves(generation())) {
        plan->run(msg);
        return;
    }
    PreparationBuffers& buffers = preparation_buffers();
    std::string& name = buffers.pair;
    event_prefix(buffers.prefix, params.type());
    const std::string& prefix = buffers.prefix;

    // The maps' own pairs, walked without the iteration proxy, which builds texts of its own.
    const Json& main = params.main();
    if (!main.is_object()) no_attribute(main, "items");
    for (auto it = main.begin(); it != main.end(); ++it) {
        name.assign(prefix).append(it.key());
        write_constant(msg, Field(name), it.value());
    }

    prepare_proctitle(msg);

    const Json& extend = params.extend();
    if (!extend.is_object()) no_attribute(extend, "items");
    for (auto it = extend.begin(); it != extend.end(); ++it) {
        name.assign(prefix).append(it.key());
        copy_pair(msg, Field(name), it.value());
    }

    // Same order as `run`: priority, unique id, then sudo, user, group and account type.
    prepare_priority(msg, params);
    prepare_unique_id(msg, prefix);
    check_sudo(msg, params, prefix);
    prepare_username(msg, params, prefix);
    prepare_groupname(msg, params, prefix);
    prepare_account_type(msg, params, prefix);
}

}  // namespace zorva
