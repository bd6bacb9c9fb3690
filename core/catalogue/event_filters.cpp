#include "catalogue/event_filters.h"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "preparation/message_params.h"
#include "text/hex_digit.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

// The bytes of even-length hexadecimal digits into bytes; false when the digits are not that
// or the bytes are not strict UTF-8.
bool decode_hex(std::string_view digits, std::string& bytes) { return hex_bytes(digits, bytes) && utf8_decodes(bytes); }

bool decimal_digits_only(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Fail: the entry could not be judged (the test answers false, as for a rejection).
enum class Outcome { Pass, Skip, Reject, Fail };

// Every entry is judged in order; the first rejection or failure answers false, and at least
// one entry must pass.
template <class It, class Judge>
bool judge_entries(It begin, It end, Judge judge) {
    bool passed = false;
    for (It entry = begin; entry != end; ++entry) {
        Outcome outcome;
        try {
            outcome = judge(entry);
        } catch (...) {
            return false;
        }
        if (outcome == Outcome::Reject || outcome == Outcome::Fail) return false;
        if (outcome == Outcome::Pass) passed = true;
    }
    return passed;
}

bool empty_setting(const Json* entries) { return !entries || !truth(*entries); }

[[noreturn]] void not_a_map(const Json& entries) {
    throw Error({"AttributeError",
                 {PyArg::native("'" + python_type_of(entries) + "' object has no attribute 'items'")},
                 {}});
}

// The frame the four tests share over JSON entries: empty settings pass; a setting that is
// not a map throws.
template <class Judge>
bool run_test(TestEntries found, Judge judge) {
    if (empty_setting(found.entries)) return true;
    const Json& entries = *found.entries;
    if (!entries.is_object()) not_a_map(entries);
    return judge_entries(entries.begin(), entries.end(),
                         [&](Json::const_iterator entry) { return judge(entry.key(), entry.value()); });
}

TestEntries entries_of(const Json& event, std::string_view key) {
    if (!event.is_object()) return {nullptr, &event};
    auto it = event.find(key);
    return {it == event.end() ? nullptr : &*it, &event};
}

// A text or list value against one form; nullopt for values that are never compared.
std::optional<bool> equals_value(const Json& value, std::string_view form) {
    if (value.is_string()) return value.get_ref<const std::string&>() == form;
    if (value.is_array()) {
        for (const Json& element : value)
            if (element.is_string() && element.get_ref<const std::string&>() == form) return true;
        return false;
    }
    return std::nullopt;
}

bool ends_with_syscall(std::string_view name) {
    constexpr std::string_view suffix = "syscall";
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Any form may be compared: for patterns, and for values kept in JSON form.
struct AnyHexSize {
    bool operator()(size_t) const { return true; }
};

// Positive tests: the plain text, else the hex form, which must then decode. `hex_size_compared`
// answers whether a form of a given size could match at all: where none of the hex form's size
// could, it is not decoded, as a failed decoding and a mismatch both fail the test.
template <class Matches, class HexSizeCompared = AnyHexSize>
Outcome positive(const FieldForms& forms, Matches matches, HexSizeCompared hex_size_compared = {}) {
    if (matches(forms.text())) return Outcome::Pass;
    if (!hex_size_compared(forms.text().size() / 2)) return Outcome::Reject;
    const auto& hex = forms.hex();
    if (!hex) return Outcome::Fail;
    return matches(*hex) ? Outcome::Pass : Outcome::Reject;
}

// Exclusion tests: a match in either form excludes.
template <class Matches, class HexSizeCompared = AnyHexSize>
Outcome exclusion(const FieldForms& forms, Matches matches, HexSizeCompared hex_size_compared = {}) {
    if (matches(forms.text())) return Outcome::Reject;
    if (!hex_size_compared(forms.text().size() / 2)) return Outcome::Pass;
    const auto& hex = forms.hex();
    return hex && matches(*hex) ? Outcome::Reject : Outcome::Pass;
}

// A value of the value tests that is compared at all: a text or a list.
bool compared_value(const Json& value) { return value.is_string() || value.is_array(); }

// A list under a "...syscall" field is compared with the name of the field's system call.
bool syscall_list(std::string_view field, const Json& value) { return value.is_array() && ends_with_syscall(field); }

// The per-entry rules of the four tests, shared by the JSON and the compact forms. `equals`
// answers whether a form equals the entry's value (one of its texts for a list).
template <class Equals, class HexSizeCompared = AnyHexSize>
Outcome judge_filter_value(Field field, bool syscall, Equals equals, const Message& msg,
                           const SyscallTable& syscalls, HexSizeCompared hex_size_compared = {}) {
    auto forms = FieldForms::read(msg, field);
    if (!forms) return Outcome::Fail;
    if (syscall) {
        auto name = syscalls.find(forms->text());
        if (name == syscalls.end()) return Outcome::Fail;
        return equals(name->second) ? Outcome::Pass : Outcome::Reject;
    }
    return positive(*forms, equals, hex_size_compared);
}

template <class Equals, class HexSizeCompared = AnyHexSize>
Outcome judge_excluded_value(Field field, Equals equals, const Message& msg,
                             HexSizeCompared hex_size_compared = {}) {
    auto forms = FieldForms::read(msg, field);
    if (!forms) return Outcome::Fail;
    return exclusion(*forms, equals, hex_size_compared);
}

constexpr const char* kFilterLabel = "ModZorvaBasicParser._match_regular_expressions()";
constexpr const char* kExcludeLabel = "ModZorvaBasicParser._not_match_excluded_regular_expressions()";

// What a report of an undecided match adds to the pattern: the event, by the message_id its
// events carry where it has one, and the field.
std::string undecided_subject(const Json* event, Field field) {
    std::string subject = "of event ";
    const Json* id = nullptr;
    if (event && event->is_object()) {
        auto params = event->find("message-params");
        if (params != event->end() && params->is_object()) {
            auto found = params->find("message_id");
            if (found != params->end() && found->is_string()) id = &*found;
        }
    }
    subject += id ? repr_text(id->get_ref<const std::string&>()) : std::string("without message_id");
    return subject + " on field " + repr_text(field.name());
}

// A form's answer; on an undecided match, the answer `taken_as_match` and a report under `label`.
bool decide(const Regex& pattern, std::string_view form, const char* label, const Json* event, Field field,
            bool taken_as_match) {
    MatchOutcome outcome = pattern.attempt(form);
    if (outcome != MatchOutcome::Undecided) return outcome == MatchOutcome::Match;
    pattern.report_undecided(label, undecided_subject(event, field), form.size(),
                             taken_as_match ? "matching" : "not matching");
    return taken_as_match;
}

// A form on which the engine gave up is taken as the answer that keeps the message's event:
// matching for a filter, not matching for an exclusion. The other answer would let a line
// padded to reach the limit hide its event; this one at worst lets through an event that a
// decided match would have refused, and the report says which.
Outcome judge_filter_pattern(Field field, const Regex* pattern, const Message& msg, const Json* event) {
    if (!pattern) return Outcome::Fail;
    auto forms = FieldForms::read(msg, field);
    if (!forms) return Outcome::Fail;
    return positive(*forms, [&](std::string_view form) {
        return decide(*pattern, form, kFilterLabel, event, field, true);
    });
}

// The pattern of an exclusion entry: the catalogue's compiled one, else the text compiled
// (through the shared cache); nullptr when the value is not a text or does not compile.
const Regex* excluded_pattern(const std::string& field, const Json& value, const FilterPatterns* compiled) {
    if (!value.is_string()) return nullptr;
    const Regex* pattern = compiled ? compiled->pattern(field) : nullptr;
    return pattern ? pattern : settings_pattern(value.get_ref<const std::string&>());
}

Outcome judge_excluded_pattern(Field field, const Regex* pattern, const Message& msg, const Json* event) {
    if (!pattern) return Outcome::Fail;
    auto forms = FieldForms::read(msg, field);
    if (!forms) return Outcome::Fail;
    return exclusion(*forms, [&](std::string_view form) {
        return decide(*pattern, form, kExcludeLabel, event, field, false);
    });
}

}  // namespace

std::optional<FieldForms> FieldForms::read(const Message& msg, Field field) {
    // Built where the caller keeps it.
    std::optional<FieldForms> forms(std::in_place);
    forms->text_ = msg.read(field);
    if (!utf8_decodes(forms->text_)) forms.reset();
    return forms;
}

const std::optional<std::string>& FieldForms::hex() const {
    if (!hex_done_) {
        hex_done_ = true;
        hex_.emplace();
        if (!decode_hex(text_, *hex_) || decimal_digits_only(*hex_)) hex_.reset();
    }
    return hex_;
}

bool match_values(const Json& event, const Message& msg, const SyscallTable& syscalls) {
    return match_values(entries_of(event, kFilterValues), msg, syscalls);
}

bool match_values(TestEntries entries, const Message& msg, const SyscallTable& syscalls) {
    return run_test(entries, [&](const std::string& field, const Json& value) {
        if (!compared_value(value)) return Outcome::Skip;
        // Settings handed over per call: made a field here.
        return judge_filter_value(
            Field(field), syscall_list(field, value), [&](std::string_view form) { return *equals_value(value, form); }, msg,
            syscalls);
    });
}

bool not_match_excluded_values(const Json& event, const Message& msg) {
    return not_match_excluded_values(entries_of(event, kExcludeValues), msg);
}

bool not_match_excluded_values(TestEntries entries, const Message& msg) {
    return run_test(entries, [&](const std::string& field, const Json& value) {
        if (!compared_value(value)) return Outcome::Skip;
        return judge_excluded_value(Field(field), [&](std::string_view form) { return *equals_value(value, form); }, msg);
    });
}

bool match_regular_expressions(const Json& event, const FilterPatterns& patterns, const Message& msg) {
    return match_regular_expressions(entries_of(event, kFilterRegularExpressions), patterns, msg);
}

bool match_regular_expressions(TestEntries entries, const FilterPatterns& patterns, const Message& msg) {
    return run_test(entries, [&](const std::string& field, const Json&) {
        return judge_filter_pattern(Field(field), patterns.pattern(field), msg, entries.event);
    });
}

bool not_match_excluded_regular_expressions(const Json& event, const FilterPatterns* compiled, const Message& msg) {
    return not_match_excluded_regular_expressions(entries_of(event, kExcludeRegularExpressions), compiled, msg);
}

bool not_match_excluded_regular_expressions(TestEntries entries, const FilterPatterns* compiled, const Message& msg) {
    return run_test(entries, [&](const std::string& field, const Json& value) {
        return judge_excluded_pattern(Field(field), excluded_pattern(field, value, compiled), msg, entries.event);
    });
}

namespace {

bool any_value(const CompactFilters& filters, const CompactFilters::Entry& entry, std::string_view form) {
    for (std::uint32_t i = 0; i < entry.value_count; ++i)
        if (filters.value(entry.first_value + i) == form) return true;
    return false;
}

bool any_value_of_size(const CompactFilters& filters, const CompactFilters::Entry& entry, size_t size) {
    for (std::uint32_t i = 0; i < entry.value_count; ++i)
        if (filters.value(entry.first_value + i).size() == size) return true;
    return false;
}

// A test in compact form; one kept in JSON form goes to `from_json`.
template <class FromJson, class Judge>
bool run_compact(const CompactFilters& filters, CompactFilters::Test test, FromJson from_json, Judge judge) {
    const CompactFilters::Range& range = filters.range(test);
    if (range.form == CompactFilters::Form::Empty) return true;
    if (range.form == CompactFilters::Form::Json) return from_json(TestEntries{filters.json(test), filters.settings()});
    const CompactFilters::Entry* first = filters.entries() + range.first;
    return judge_entries(first, first + range.count, judge);
}

}  // namespace

CompactFilters::CompactFilters(const Json& settings, const FilterPatterns& filter, const FilterPatterns* exclude)
    : settings_(&settings) {
    static constexpr std::string_view keys[4] = {kFilterValues, kFilterRegularExpressions, kExcludeValues,
                                                 kExcludeRegularExpressions};
    struct Draft {
        const Regex* pattern;
        std::string_view field;
        size_t first_value;
        size_t value_count;
        bool syscall_list;
    };
    std::vector<Draft> drafts;
    std::vector<std::string_view> values;
    for (int test = 0; test < 4; ++test) {
        Range& range = tests_[test];
        const Json* json = json_[test] = entries_of(settings, keys[test]).entries;
        if (empty_setting(json)) continue;
        range.form = Form::Json;
        if (!json->is_object()) continue;
        const size_t first = drafts.size(), first_value = values.size();
        bool plain = true;
        for (auto it = json->begin(); it != json->end() && plain; ++it) {
            const std::string& field = it.key();
            const Json& value = it.value();
            Draft draft{nullptr, field, values.size(), 0, syscall_list(field, value)};
            if (test == FilterValues || test == ExcludeValues) {
                // Only texts and lists of texts; any other value keeps the test in JSON form.
                if (value.is_string()) {
                    values.emplace_back(value.get_ref<const std::string&>());
                } else if (value.is_array()) {
                    for (const Json& element : value) {
                        if (!element.is_string()) {
                            plain = false;
                            break;
                        }
                        values.emplace_back(element.get_ref<const std::string&>());
                    }
                } else {
                    plain = false;
                }
                draft.value_count = values.size() - draft.first_value;
                if (draft.value_count > std::numeric_limits<std::uint16_t>::max()) plain = false;
            } else if (test == FilterRegularExpressions) {
                draft.pattern = filter.pattern(field);
            } else {
                draft.pattern = excluded_pattern(field, value, exclude);
            }
            drafts.push_back(draft);
        }
        constexpr size_t limit = std::numeric_limits<std::uint16_t>::max();
        if (!plain || drafts.size() > limit) {
            drafts.resize(first);
            values.resize(first_value);
            continue;
        }
        range.first = static_cast<std::uint16_t>(first);
        range.count = static_cast<std::uint16_t>(drafts.size() - first);
        range.form = Form::Compact;
    }

    size_t chars = 0;
        for (std::string_view value : values) chars += value.size();
    if (chars > std::numeric_limits<std::uint32_t>::max() || values.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Far beyond any real setting: judged from the JSON instead.
        for (Range& range : tests_)
            if (range.form == Form::Compact) range.form = Form::Json;
        return;
    }
    if (drafts.empty()) return;
    static_assert(alignof(Entry) <= alignof(std::uint64_t) && alignof(Text) <= alignof(std::uint64_t));
    const size_t entry_bytes = drafts.size() * sizeof(Entry);
    const size_t value_bytes = values.size() * sizeof(Text);
    block_.reset(new std::uint64_t[(entry_bytes + value_bytes + chars + 7) / 8]);
    auto* bytes = reinterpret_cast<char*>(block_.get());
    auto* entries = reinterpret_cast<Entry*>(bytes);
    auto* texts = reinterpret_cast<Text*>(bytes + entry_bytes);
    char* text = bytes + entry_bytes + value_bytes;
    std::uint32_t offset = 0;
    auto keep = [&](std::string_view s) {
        std::memcpy(text + offset, s.data(), s.size());
        Text t{offset, static_cast<std::uint32_t>(s.size())};
        offset += t.size;
        return t;
    };
    // An entry's values lie together.
    for (size_t i = 0; i < drafts.size(); ++i) {
        const Draft& draft = drafts[i];
        for (size_t v = 0; v < draft.value_count; ++v)
            new (&texts[draft.first_value + v]) Text(keep(values[draft.first_value + v]));
        new (&entries[i]) Entry{draft.pattern, Field(draft.field), static_cast<std::uint32_t>(draft.first_value),
                                static_cast<std::uint16_t>(draft.value_count), draft.syscall_list};
    }
    entries_ = entries;
    values_ = texts;
    chars_ = text;
}

bool match_values(const CompactFilters& filters, const Message& msg, const SyscallTable& syscalls) {
    return run_compact(
        filters, CompactFilters::FilterValues, [&](TestEntries json) { return match_values(json, msg, syscalls); },
        [&](const CompactFilters::Entry* entry) {
            return judge_filter_value(
                entry->field, entry->syscall_list,
                [&](std::string_view form) { return any_value(filters, *entry, form); }, msg, syscalls,
                [&](size_t size) { return any_value_of_size(filters, *entry, size); });
        });
}

bool not_match_excluded_values(const CompactFilters& filters, const Message& msg) {
    return run_compact(
        filters, CompactFilters::ExcludeValues, [&](TestEntries json) { return not_match_excluded_values(json, msg); },
        [&](const CompactFilters::Entry* entry) {
            return judge_excluded_value(
                entry->field, [&](std::string_view form) { return any_value(filters, *entry, form); },
                msg, [&](size_t size) { return any_value_of_size(filters, *entry, size); });
        });
}

bool match_regular_expressions(const CompactFilters& filters, const FilterPatterns& patterns, const Message& msg) {
    return run_compact(
        filters, CompactFilters::FilterRegularExpressions,
        [&](TestEntries json) { return match_regular_expressions(json, patterns, msg); },
        [&](const CompactFilters::Entry* entry) {
            return judge_filter_pattern(entry->field, entry->pattern, msg, filters.settings());
        });
}

bool not_match_excluded_regular_expressions(const CompactFilters& filters, const FilterPatterns* compiled,
                                            const Message& msg) {
    return run_compact(
        filters, CompactFilters::ExcludeRegularExpressions,
        [&](TestEntries json) { return not_match_excluded_regular_expressions(json, compiled, msg); },
        [&](const CompactFilters::Entry* entry) {
            return judge_excluded_pattern(entry->field, entry->pattern, msg, filters.settings());
        });
}

const Regex* settings_pattern(const std::string& text) {
    // Entries are never removed, so a pointer handed out stays valid for the process.
    static std::shared_mutex mutex;
    static std::map<std::string, std::unique_ptr<Regex>, std::less<>> cache;
    {
        std::shared_lock lock(mutex);
        auto it = cache.find(text);
        if (it != cache.end()) return it->second.get();
    }
    std::unique_ptr<Regex> compiled;
    try {
        compiled = std::make_unique<Regex>(text, MatchBudget::Settings);
    } catch (const RegexError&) {
    }
    std::unique_lock lock(mutex);
    auto [it, added] = cache.try_emplace(text, std::move(compiled));
    return it->second.get();
}

}  // namespace zorva
