// Event filters: whether one catalogue event fits one message, by its filter and exclusion
// values and patterns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
    static std::optional<FieldForms> read(const Message& msg, Field field);

    // A view into the message's bytes, valid as the message's own reads are.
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

// A test's own entries, already found in the description (nullptr: the key is absent), and
// the description, which a report of an undecided match names.
struct TestEntries {
    const Json* entries;
    const Json* event = nullptr;
};

// Each test reads one key of the description and answers whether the event passes it. A key
// value that is neither false by truth nor a map throws Error(AttributeError); every failure
// with one entry (an unreadable field, a hex form needed but undecodable, an unknown
// system-call number, a pattern that does not compile) answers false. A pattern on which the
// engine gives up (a crafted field past its limits) is printed, once a minute per pattern, and
// taken as the answer that keeps the event: matching a filter, not matching an exclusion.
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

// The four tests of one catalogue description in a compact form, built once at load: each
// test's entries with their fields, and their values, sit in one block, so testing a candidate
// reads a few contiguous cache lines instead of walking the settings' JSON nodes. A test whose
// entries are of an unusual kind (a value that is neither a text nor a list of texts, a
// setting that is not a map) keeps its JSON entries and is judged from them; both forms are
// judged by the same rules.
class CompactFilters {
public:
    enum Test { FilterValues, FilterRegularExpressions, ExcludeValues, ExcludeRegularExpressions };
    // How one test is kept: nothing to test (passes), compact entries, or the JSON entries.
    enum class Form : std::uint8_t { Empty, Compact, Json };

    CompactFilters() = default;
    // `settings` must outlive the result (the JSON form points into it). `filter` and `exclude`
    // give the compiled patterns of "filter-regular-expressions" and
    // "exclude-regular-expressions" by field name; `exclude` may be nullptr.
    CompactFilters(const Json& settings, const FilterPatterns& filter, const FilterPatterns* exclude);

    Form form(Test test) const { return tests_[test].form; }
    // The test's JSON entries; nullptr where the key is absent.
    const Json* json(Test test) const { return json_[test]; }
    // The description the tests were built from.
    const Json* settings() const { return settings_; }

    // One entry: a field with its values (one for a text, each text of a list) or its pattern.
    struct Text {
        std::uint32_t offset;
        std::uint32_t size;
    };
    struct Entry {
        const Regex* pattern;
        Field field;
        std::uint32_t first_value;
        std::uint16_t value_count;
        bool syscall_list;  // a list under a "...syscall" field: compared through the table
    };
    struct Range {
        std::uint16_t first = 0;
        std::uint16_t count = 0;
        Form form = Form::Empty;
    };
    const Range& range(Test test) const { return tests_[test]; }
    const Entry* entries() const { return entries_; }
    std::string_view text(Text t) const { return {chars_ + t.offset, t.size}; }
    std::string_view value(std::uint32_t index) const { return text(values_[index]); }

private:
    // What a candidate's tests read first sits together: the ranges and the block's parts.
    std::array<Range, 4> tests_{};
    // One block: the entries, then the value references, then the characters.
    std::unique_ptr<std::uint64_t[]> block_;
    const Entry* entries_ = nullptr;
    const Text* values_ = nullptr;
    const char* chars_ = nullptr;
    std::array<const Json*, 4> json_{};
    const Json* settings_ = nullptr;
};

// The four tests over the compact form; the same answers and errors as the functions above
// given the description's JSON. The patterns are used only by a test kept in JSON form.
bool match_values(const CompactFilters& filters, const Message& msg, const SyscallTable& syscalls);
bool match_regular_expressions(const CompactFilters& filters, const FilterPatterns& patterns, const Message& msg);
bool not_match_excluded_values(const CompactFilters& filters, const Message& msg);
bool not_match_excluded_regular_expressions(const CompactFilters& filters, const FilterPatterns* compiled,
                                            const Message& msg);

// The compiled pattern of a settings text, shared by every thread (so is its report of an
// undecided match, once a minute); nullptr when the text does not compile (remembered, so it
// fails the same way every time).
const Regex* settings_pattern(const std::string& text);

}  // namespace zorva
