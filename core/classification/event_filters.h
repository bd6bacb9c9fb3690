// Event filters: whether one catalogue event fits one message, by its filter and exclusion
// values and patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"
#include "support/message.h"
#include "text/py_regex.h"
#include "system/syscall_table.h"

namespace zorva {

// Description keys of the four tests.
inline constexpr std::string_view kFilterValues = "filter-values";
inline constexpr std::string_view kFilterRegularExpressions = "filter-regular-expressions";
inline constexpr std::string_view kExcludeValues = "exclude-values";
inline constexpr std::string_view kExcludeRegularExpressions = "exclude-regular-expressions";

// The two forms in which a message field is compared.
class FieldForms {
public:
    // Reads the field; nullopt when its bytes are not strict UTF-8.
    static std::optional<FieldForms> read(const Message& msg, std::string_view name);

    // A view into the message's bytes, valid as the message's own views are.
    std::string_view text() const { return text_; }
    // The field read as hexadecimal digits, decoded strictly; nullopt when it cannot be
    // decoded, and also when it decodes to decimal digits only: audit never hex-encodes a
    // plain number, and such a form would let "0" match the field "30".
    const std::optional<std::string>& hex() const;

private:
    std::string_view text_;
    mutable bool hex_done_ = false;
    mutable std::optional<std::string> hex_;
};

// A test's own entries, already found in the description (nullptr: the key is absent).
struct TestEntries {
    const Json* entries;
};

// Each test reads one key of the description and answers whether the event passes it. A key
// value that is neither false by truth nor a map throws Error(AttributeError); every failure
// with one entry (an unreadable field, a hex form needed but undecodable, an unknown
// system-call number, a pattern that does not compile) answers false.
bool match_values(const Json& event, const Message& msg, const SyscallTable& syscalls);
bool not_match_excluded_values(const Json& event, const Message& msg);
bool match_values(TestEntries entries, const Message& msg, const SyscallTable& syscalls);
bool not_match_excluded_values(TestEntries entries, const Message& msg);
// Takes the compiled pattern of each field name listed under "filter-regular-expressions";
// a name without one fails the test.
class FilterPatterns {
public:
    virtual ~FilterPatterns() = default;
    virtual const Regex* pattern(std::string_view field) const = 0;
};
bool match_regular_expressions(const Json& event, const FilterPatterns& patterns, const Message& msg);
bool match_regular_expressions(TestEntries entries, const FilterPatterns& patterns, const Message& msg);
// Uses the catalogue's compiled pattern of a field where there is one, else compiles the text.
bool not_match_excluded_regular_expressions(const Json& event, const FilterPatterns* compiled, const Message& msg);
bool not_match_excluded_regular_expressions(TestEntries entries, const FilterPatterns* compiled, const Message& msg);

// The compiled exclusion pattern of a text, shared by every thread; nullptr when the text
// does not compile (remembered, so it fails the same way every time).
const Regex* exclusion_pattern(const std::string& text);

}  // namespace zorva
