/*
 * Implements the four event-filter tests. entries_of finds a test's key in the description, and
 * run_test judges each field-to-value entry of that key against the message. A field is compared
 * first as its plain text and then, for positive tests only when that fails, as its
 * hexadecimal-decoded form, which FieldForms works out lazily once. Exclusion patterns that the
 * catalogue has not compiled are compiled once per text into a process-wide cache guarded by a
 * shared mutex.
 */
#include "classification/event_filters.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/message_params.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of even-length hexadecimal digits into bytes; false when the digits are not that
// or the bytes are not strict UTF-8.
bool decode_hex(std::string_view digits, std::string& bytes) {
    // An odd count of digits cannot make whole bytes, so a field like "414" has no hex form.
    if (digits.size() % 2) return false;
    // Most fields are not hex at all: that answer costs no buffer.
    for (char c : digits)
        if (hex_digit(static_cast<unsigned char>(c)) < 0) return false;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(static_cast<unsigned char>(digits[i]));
        int lo = hex_digit(static_cast<unsigned char>(digits[i + 1]));
        // High nibble first: the digits "4a" give 4*16+10 = 74.
        bytes += static_cast<char>(hi * 16 + lo);
    }
    // The decoded bytes must themselves be strict UTF-8, or the field has no hex form.
    return utf8_decodes(bytes);
}

bool decimal_digits_only(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Fail: the entry could not be judged (the test answers false, as for a rejection).
enum class Outcome { Pass, Skip, Reject, Fail };

// The frame the four tests share: empty settings pass; otherwise every entry is judged,
// the first rejection or failure answers false, and at least one entry must pass.
template <class Judge>
bool run_test(TestEntries found, Judge judge) {
    // A missing key, or a value that is false by truth, passes without reading the message.
    if (!found.entries || !truth(*found.entries)) return true;
    const Json& entries = *found.entries;
    if (!entries.is_object())
        throw Error({"AttributeError",
                     {PyArg::native("'" + python_type_of(entries) + "' object has no attribute 'items'")},
                     {}});
    bool passed = false;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        Outcome outcome;
        try {
            outcome = judge(entry.key(), entry.value());
        } catch (...) {
            // An exception while judging one entry ends the whole test with false; nothing escapes
            // from here.
            return false;
        }
        // Reject and Fail stop the walk at once, so later entries are not judged.
        if (outcome == Outcome::Reject || outcome == Outcome::Fail) return false;
        if (outcome == Outcome::Pass) passed = true;
    }
    // Skip neither passes nor fails. So a setting of only skipped entries answers false: {"a": 5}
    // under filter-values gives false.
    return passed;
}

TestEntries entries_of(const Json& event, std::string_view key) {
    // A description that is not an object behaves as if the key were absent, so its tests pass.
    if (!event.is_object()) return {nullptr};
    auto it = event.find(key);
    return {it == event.end() ? nullptr : &*it};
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
    // Any field name that ends in "syscall" qualifies, the bare name included.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Positive tests: the plain text, else the hex form, which must then decode.
template <class Matches>
Outcome positive(const FieldForms& forms, Matches matches) {
    if (matches(forms.text())) return Outcome::Pass;
    const auto& hex = forms.hex();
    // A field whose plain text does not match and that has no usable hex form fails the entry,
    // which run_test treats like a rejection.
    if (!hex) return Outcome::Fail;
    return matches(*hex) ? Outcome::Pass : Outcome::Reject;
}

// Exclusion tests: a match in either form excludes.
template <class Matches>
Outcome exclusion(const FieldForms& forms, Matches matches) {
    if (matches(forms.text())) return Outcome::Reject;
    const auto& hex = forms.hex();
    // Without a hex form there is no second chance to match, so the entry passes.
    return hex && matches(*hex) ? Outcome::Reject : Outcome::Pass;
}

}  // namespace

std::optional<FieldForms> FieldForms::read(const Message& msg, std::string_view name) {
    // Built where the caller keeps it.
    std::optional<FieldForms> forms(std::in_place);
    forms->text_ = msg.view(name);
    // Field bytes that are not UTF-8 make the entry Fail in every test, exclusions included.
    if (!utf8_decodes(forms->text_)) forms.reset();
    return forms;
}

const std::optional<std::string>& FieldForms::hex() const {
    if (!hex_done_) {
        // Set before the attempt, so a field that does not decode is not decoded again on a later
        // call.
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
        // Only text and list values reach the comparisons below. That is what keeps their
        // *equals_value dereferences valid.
        if (!value.is_string() && !value.is_array()) return Outcome::Skip;
        auto forms = FieldForms::read(msg, field);
        if (!forms) return Outcome::Fail;
        // A list on a system-call field compares names, not numbers. The field's text is looked up
        // in the table and the resulting name is checked against the list, with no hex fallback.
        // If the table maps "59" to "execve", the text "59" passes for ["execve"].
        if (value.is_array() && ends_with_syscall(field)) {
            auto name = syscalls.find(forms->text());
            if (name == syscalls.end()) return Outcome::Fail;
            return *equals_value(value, name->second) ? Outcome::Pass : Outcome::Reject;
        }
        return positive(*forms, [&](std::string_view form) { return *equals_value(value, form); });
    });
}

bool not_match_excluded_values(const Json& event, const Message& msg) {
    return not_match_excluded_values(entries_of(event, kExcludeValues), msg);
}

bool not_match_excluded_values(TestEntries entries, const Message& msg) {
    return run_test(entries, [&](const std::string& field, const Json& value) {
        if (!value.is_string() && !value.is_array()) return Outcome::Skip;
        auto forms = FieldForms::read(msg, field);
        if (!forms) return Outcome::Fail;
        return exclusion(*forms, [&](std::string_view form) { return *equals_value(value, form); });
    });
}

bool match_regular_expressions(const Json& event, const FilterPatterns& patterns, const Message& msg) {
    return match_regular_expressions(entries_of(event, kFilterRegularExpressions), patterns, msg);
}

bool match_regular_expressions(TestEntries entries, const FilterPatterns& patterns, const Message& msg) {
    // The entry's value is not read here. The pattern is the one compiled for the field name, and
    // a field without one fails.
    return run_test(entries, [&](const std::string& field, const Json&) {
        const Regex* pattern = patterns.pattern(field);
        if (!pattern) return Outcome::Fail;
        auto forms = FieldForms::read(msg, field);
        if (!forms) return Outcome::Fail;
        return positive(*forms, [&](std::string_view form) { return pattern->match(form); });
    });
}

bool not_match_excluded_regular_expressions(const Json& event, const FilterPatterns* compiled, const Message& msg) {
    return not_match_excluded_regular_expressions(entries_of(event, kExcludeRegularExpressions), compiled, msg);
}

bool not_match_excluded_regular_expressions(TestEntries entries, const FilterPatterns* compiled, const Message& msg) {
    return run_test(entries, [&](const std::string& field, const Json& value) {
        // A non-text exclusion pattern fails the entry, whereas the value tests skip a value of
        // the wrong type.
        if (!value.is_string()) return Outcome::Fail;
        const Regex* pattern = compiled ? compiled->pattern(field) : nullptr;
        // The caller's compiled pattern wins; otherwise the text goes through the shared cache, so
        // each distinct text compiles once per process.
        if (!pattern) pattern = exclusion_pattern(value.get_ref<const std::string&>());
        if (!pattern) return Outcome::Fail;
        auto forms = FieldForms::read(msg, field);
        if (!forms) return Outcome::Fail;
        return exclusion(*forms, [&](std::string_view form) { return pattern->match(form); });
    });
}

const Regex* exclusion_pattern(const std::string& text) {
    // Entries are never removed, so a pointer handed out stays valid for the process.
    static std::shared_mutex mutex;
    static std::map<std::string, std::unique_ptr<Regex>, std::less<>> cache;
    {
        // A shared lock for the common case, where the text is already cached.
        std::shared_lock lock(mutex);
        auto it = cache.find(text);
        if (it != cache.end()) return it->second.get();
    }
    std::unique_ptr<Regex> compiled;
    try {
        // Compiled outside any lock so that other threads keep reading. A text that fails to
        // compile leaves nullptr, which is stored and remembered like a success.
        compiled = std::make_unique<Regex>(text);
    } catch (const RegexError&) {
    }
    std::unique_lock lock(mutex);
    // If another thread cached the same text in the meantime, try_emplace keeps that entry and
    // drops this compilation, so every caller gets the same pointer for a text.
    auto [it, added] = cache.try_emplace(text, std::move(compiled));
    return it->second.get();
}

}  // namespace zorva
