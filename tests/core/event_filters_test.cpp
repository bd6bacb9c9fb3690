/*
 * Tests the catalogue's four event filters (listed values, patterns, excluded values and excluded
 * patterns) against JSON event descriptions and against CompactFilters built from them. Local
 * FilterPatterns classes supply compiled patterns by field name, and run sends a description to
 * one filter according to the first setting key it holds. A table of cases fixes hex forms,
 * system-call translation, pattern anchoring, exclusions and empty settings. Further tests cover
 * the settings_pattern cache under threads, the backtracking limit on a padded command, and
 * whether the compact form gives the same answer or the same error type as the JSON walk for every
 * setting and message.
 */
#include "catalogue/event_filters.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <memory>
#include <thread>
#include <vector>

#include "support/error.h"
#include "test_support.h"

using namespace zorva;

namespace {

// Compiled "filter-regular-expressions" of one description, as the catalogue keeps them.
class CompiledPatterns final : public FilterPatterns {
public:
    // An absent or non-object setting leaves the map empty, so pattern() then returns nullptr for
    // every field.
    explicit CompiledPatterns(const Json& event) {
        auto it = event.find(kFilterRegularExpressions);
        if (it == event.end() || !it->is_object()) return;
        for (auto e = it->begin(); e != it->end(); ++e)
            patterns_.emplace(e.key(), std::make_unique<Regex>(e.value().get<std::string>()));
    }
    // Returns a non-owning pointer that is valid only while this object lives, or nullptr for a
    // field without a compiled pattern.
    const Regex* pattern(std::string_view field) const override {
        auto it = patterns_.find(field);
        return it == patterns_.end() ? nullptr : it->second.get();
    }

private:
    // The std::less<> comparator is transparent, so find can take a string_view without building a
    // std::string.
    std::map<std::string, std::unique_ptr<Regex>, std::less<>> patterns_;
};

// One row of the table: a single-setting description, the value the message holds for "f", and the
// answer run must give.
struct Case {
    const char* what;
    const char* event;  // JSON
    const char* field;  // value of the field "f" ("\x01" marks an absent field)
    bool expected;
};

// Only the first key found decides which filter runs; every table row holds just one setting. Rows
// with none of the first three keys fall through to the pattern filter. The temporary
// CompiledPatterns lives until the end of the full expression, which is long enough for the call.
// Exclusion patterns get nullptr, so their texts are compiled from the description: "excluded
// pattern does not compile" depends on that.
bool run(const Json& event, const MemoryMessage& msg, const SyscallTable& syscalls) {
    if (event.contains(kFilterValues)) return match_values(event, msg, syscalls);
    if (event.contains(kExcludeValues)) return not_match_excluded_values(event, msg);
    if (event.contains(kExcludeRegularExpressions)) return not_match_excluded_regular_expressions(event, nullptr, msg);
    return match_regular_expressions(event, CompiledPatterns(event), msg);
}

// Numbers are keys in text form; "60" is absent, so "syscall unknown number" finds no name and
// fails.
const SyscallTable kSyscalls = {{"59", "execve"}, {"2", "open"}};

TEST(EventFilters, TableOfCases) {
    // In the hex rows the field is read as hex when the plain text fails, so "41" passes for "A".
    // A decoded form made only of digits is never compared, as the two "30" rows show.
    const Case cases[] = {
        // Values: plain text, then the hex form.
        {"text equal", R"({"filter-values": {"f": "alice"}})", "alice", true},
        {"text differs in case", R"({"filter-values": {"f": "alice"}})", "Alice", false},
        {"text with blank", R"({"filter-values": {"f": "alice"}})", "alice ", false},
        {"hex 41 passes for A", R"({"filter-values": {"f": "A"}})", "41", true},
        {"hex of a name", R"({"filter-values": {"f": "systemctl"}})", "73797374656D63746C", true},
        {"hex decoding to digits is not used", R"({"filter-values": {"f": "0"}})", "30", false},
        {"hex decoding to digits in a list", R"({"filter-values": {"f": ["0", "1"]}})", "3031", false},
        {"odd hex digits", R"({"filter-values": {"f": "A"}})", "414", false},
        {"not hex at all", R"({"filter-values": {"f": "A"}})", "xyz", false},
        {"hex not UTF-8", R"({"filter-values": {"f": "A"}})", "ff", false},
        {"field not UTF-8", R"({"filter-values": {"f": "A"}})", "\xff", false},
        {"list holds field", R"({"filter-values": {"f": ["a", "b"]}})", "b", true},
        {"list lacks field", R"({"filter-values": {"f": ["a", "b"]}})", "c", false},
        {"list element not text", R"({"filter-values": {"f": [1, "b"]}})", "1", false},
        {"empty list", R"({"filter-values": {"f": []}})", "", false},
        {"only entry a number", R"({"filter-values": {"f": 5}})", "5", false},
        {"number skipped, text decides", R"({"filter-values": {"g": 5, "f": "x"}})", "x", true},
        {"absent field reads empty", R"({"filter-values": {"f": ""}})", "\x01", true},
        {"second entry rejects", R"({"filter-values": {"f": "x", "h": "y"}})", "x", false},
        // System-call translation.
        {"syscall list by name", R"({"filter-values": {"syscall": ["execve"]}})", "59", true},
        {"syscall unknown number", R"({"filter-values": {"syscall": ["execve"]}})", "60", false},
        {"syscall no hex form", R"({"filter-values": {"syscall": ["execve"]}})", "3539", false},
        {"syscall list of numbers", R"({"filter-values": {"syscall": ["59"]}})", "59", false},
        {"syscall text value", R"({"filter-values": {"syscall": "59"}})", "59", true},
        {"suffix is case-sensitive", R"({"filter-values": {"SysCall": ["59"]}})", "59", true},
        // Patterns.
        {"pattern at start", R"({"filter-regular-expressions": {"f": "ali"}})", "alice", true},
        {"pattern inside only", R"({"filter-regular-expressions": {"f": "lic"}})", "alice", false},
        {"empty match", R"({"filter-regular-expressions": {"f": "x*"}})", "abc", true},
        {"pattern via hex", R"({"filter-regular-expressions": {"f": "sys"}})", "737973", true},
        {"pattern hex undecodable", R"({"filter-regular-expressions": {"f": "sys"}})", "zzz", false},
        // Exclusions.
        {"excluded text", R"({"exclude-values": {"f": "root"}})", "root", false},
        {"other text", R"({"exclude-values": {"f": "root"}})", "alice", true},
        {"excluded list", R"({"exclude-values": {"f": ["a", "root"]}})", "root", false},
        {"excluded empty list", R"({"exclude-values": {"f": []}})", "anything", true},
        {"excluded in hex form", R"({"exclude-values": {"f": "A"}})", "41", false},
        {"excluded plain, hex differs", R"({"exclude-values": {"f": "41"}})", "41", false},
        {"digits hex form not used", R"({"exclude-values": {"f": "0"}})", "30", true},
        {"exclusion field not UTF-8", R"({"exclude-values": {"f": "x"}})", "\xff", false},
        {"excluded pattern", R"({"exclude-regular-expressions": {"f": "ro+"}})", "root", false},
        {"excluded pattern no match", R"({"exclude-regular-expressions": {"f": "ro+"}})", "alice", true},
        {"excluded pattern in hex", R"({"exclude-regular-expressions": {"f": "sys"}})", "737973", false},
        {"excluded pattern does not compile", R"({"exclude-regular-expressions": {"f": "("}})", "x", false},
        {"excluded pattern not text", R"({"exclude-regular-expressions": {"f": 3}})", "x", false},
        // Empty settings.
        {"null values", R"({"filter-values": null})", "x", true},
        {"empty map", R"({"exclude-values": {}})", "x", true},
        {"empty text", R"({"exclude-regular-expressions": ""})", "x", true},
        {"empty list setting", R"({"filter-values": []})", "x", true},
    };
    // Each case gets a fresh message, so no field carries over from the row before.
    for (const Case& c : cases) {
        MemoryMessage msg;
        // Only the "absent field reads empty" row uses the marker; that row leaves "f" unset and
        // still matches "".
        if (std::string_view(c.field) != "\x01") msg.set("f", c.field);
        // "syscall" and "SysCall" copy the same value, so the translation rows can read it
        // whatever key the setting uses.
        msg.set("syscall", c.field);
        msg.set("SysCall", c.field);
        // "h" is fixed at "z", so "second entry rejects" fails on h: "y" even though "f" matches
        // "x".
        msg.set("h", "z");
        // Streaming c.what labels a failing row by its description instead of its index.
        EXPECT_EQ(run(Json::parse(c.event), msg, kSyscalls), c.expected) << c.what;
    }
}

// With an empty table, "59" translates to no name, so a list of names can never hold it.
TEST(EventFilters, EmptySyscallTableFailsEverySyscallList) {
    MemoryMessage msg{{"syscall", "59"}};
    EXPECT_FALSE(match_values(Json::parse(R"({"filter-values": {"syscall": ["execve"]}})"), msg, {}));
}

// A true setting that is not a map raises an Error shaped like Python's AttributeError from
// calling items() on it.
TEST(EventFilters, SettingThatIsNotAMapEscapes) {
    MemoryMessage msg{{"f", "x"}};
    for (const char* event : {R"({"filter-values": ["x"]})", R"({"exclude-values": "x"})"}) {
        // ADD_FAILURE runs only if run returns normally, so a missing throw is reported with the
        // offending event.
        try {
            run(Json::parse(event), msg, kSyscalls);
            ADD_FAILURE() << event;
        } catch (const Error& e) {
            EXPECT_EQ(e.value().type, "AttributeError");
            EXPECT_NE(e.value().args[0].text.find("has no attribute 'items'"), std::string::npos);
        }
    }
}

// The same text returns the same pointer, so the pattern was compiled once. For a text that does
// not compile, the test only shows that both calls give nullptr.
TEST(EventFilters, ExclusionPatternsAreCompiledOnceAndFailuresRemembered) {
    const Regex* first = settings_pattern("abc+");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(settings_pattern("abc+"), first);
    EXPECT_EQ(settings_pattern("(?P<x"), nullptr);
    EXPECT_EQ(settings_pattern("(?P<x"), nullptr);
}

// Eight threads each make 200 calls over 50 texts. Every thread's last call has i = 199, and 199 %
// 50 = 49, so it asks for "shared-49[0-9]+". All threads must therefore end with one pointer, and
// that pattern matches "shared-497".
TEST(EventFilters, ExclusionPatternCacheSharedByThreads) {
    std::vector<const Regex*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            // Each thread writes only its own element of seen, and the joins come before any read.
            for (int i = 0; i < 200; ++i) seen[t] = settings_pattern("shared-" + std::to_string(i % 50) + "[0-9]+");
        });
    for (auto& t : threads) t.join();
    for (const Regex* r : seen) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, seen[0]);
        EXPECT_EQ(r->attempt("shared-497"), MatchOutcome::Match);
    }
}

// The settings' patterns as the catalogue compiles them: with the settings' step limit.
class SettingsPatterns final : public FilterPatterns {
public:
    // Stores pointers from settings_pattern, so a text that does not compile leaves nullptr under
    // its field.
    SettingsPatterns(const Json& event, std::string_view key) {
        auto it = event.find(key);
        if (it == event.end()) return;
        for (auto e = it->begin(); e != it->end(); ++e)
            patterns_.emplace(e.key(), settings_pattern(e.value().get<std::string>()));
    }
    const Regex* pattern(std::string_view field) const override {
        auto it = patterns_.find(field);
        return it == patterns_.end() ? nullptr : it->second;
    }

private:
    // Raw pointers suffice because the settings_pattern cache owns the compiled patterns, not this
    // map.
    std::map<std::string, const Regex*, std::less<>> patterns_;
};

// A command padded with 2,800 more "-r" to hide it from ".*-r.*-f": the filters give Python's
// answer. A pattern that backtracks past any limit on it is printed once a minute and taken
// as the answer that keeps the event, in the JSON and the compact forms alike.
TEST(EventFilters, PaddedCommandIsDecidedOrPrintedAndKept) {
    // The prefix has 18 bytes and each of the 2,800 repeats has 11, so the text has 18 + 30800 =
    // 30818 bytes, the size the printed lines name.
    std::string padded = "rm -r -f /srv/data";
    for (int i = 0; i < 2800; ++i) padded += " -r /srv/xx";
    const MemoryMessage msg{{".auditd.cmdargs", padded}};
    // The plain ".*-r.*-f" is decided: it keeps the event as a filter and drops it as an
    // exclusion. The nested forms go past the limit and print, and both filters then keep the
    // event.
    struct Case {
        const char* key;
        const char* pattern;
        bool expected;
        const char* printed;  // how the undecided answer was taken, or nullptr
    } cases[] = {
        {"filter-regular-expressions", ".*-r.*-f", true, nullptr},
        {"exclude-regular-expressions", ".*-r.*-f", false, nullptr},
        {"filter-regular-expressions", ".*-r.*-r.*-f", true, "_match_regular_expressions()', RuntimeError(\"pattern '.*-r.*-r.*-f' of event 'RM_FORCE' on field '.auditd.cmdargs' could not decide a text of 30818 bytes within its limits; taken as matching"},
        {"exclude-regular-expressions", "(?:.*-r){2}.*-f", true, "_not_match_excluded_regular_expressions()', RuntimeError(\"pattern '(?:.*-r){2}.*-f' of event 'RM_FORCE' on field '.auditd.cmdargs' could not decide a text of 30818 bytes within its limits; taken as not matching"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Captures the lines printed while this case runs, so each case counts only its own lines.
        test::PrintedLines printed;
        // The message_id under "message-params" gives the event name, 'RM_FORCE', that the printed
        // line quotes.
        Json event = {{c.key, {{".auditd.cmdargs", c.pattern}}}, {"message-params", {{"message_id", "RM_FORCE"}}}};
        // Always built from the filter key, so for exclusion rows it stays empty and the exclusion
        // walks compile their own texts.
        const SettingsPatterns filter(event, kFilterRegularExpressions);
        // Passing nullptr means the compact form has no precompiled exclusion patterns, matching
        // the nullptr given to the JSON walk.
        const CompactFilters compact(event, filter, nullptr);
        bool filtering = std::string_view(c.key) == kFilterRegularExpressions;
        // Form 0 walks the JSON and form 1 uses the compact form; both must give the same answer.
        for (int form = 0; form < 2; ++form) {
            bool answer = filtering ? (form ? match_regular_expressions(compact, filter, msg)
                                            : match_regular_expressions(event, filter, msg))
                                    : (form ? not_match_excluded_regular_expressions(compact, nullptr, msg)
                                            : not_match_excluded_regular_expressions(event, nullptr, msg));
            EXPECT_EQ(answer, c.expected) << "form " << form;
        }
        // once for both forms: the minute of the pattern had begun
        ASSERT_EQ(printed.lines().size(), c.printed ? 1u : 0u);
        // The line must name the filter function after the fixed prefix, followed by the whole
        // RuntimeError text given in the row.
        if (c.printed) {
            EXPECT_NE(printed.lines()[0].find(std::string("('ModZorvaBasicParser.") + c.printed), std::string::npos)
                << printed.lines()[0];
        }
    }
}

// Compiled patterns by field name, from the texts that compile; others have none.
class SomePatterns final : public FilterPatterns {
public:
    // Skips a non-object description, a non-object setting, non-text values and texts that throw
    // RegexError, so those fields have no pattern.
    SomePatterns(const Json& event, std::string_view key) {
        if (!event.is_object()) return;
        auto it = event.find(key);
        if (it == event.end() || !it->is_object()) return;
        for (auto e = it->begin(); e != it->end(); ++e) {
            if (!e.value().is_string()) continue;
            try {
                patterns_.emplace(e.key(), std::make_unique<Regex>(e.value().get<std::string>()));
            } catch (const RegexError&) {
            }
        }
    }
    // A field's compiled pattern that differs from its text: the compiled one must be used.
    void replace(const std::string& field, const std::string& pattern) {
        // operator[] either inserts the field or replaces its pattern, so the compiled pattern can
        // differ from the description's text.
        patterns_[field] = std::make_unique<Regex>(pattern);
    }
    const Regex* pattern(std::string_view field) const override {
        auto it = patterns_.find(field);
        return it == patterns_.end() ? nullptr : it->second.get();
    }

private:
    // Same transparent-lookup map as in CompiledPatterns, owning each pattern.
    std::map<std::string, std::unique_ptr<Regex>, std::less<>> patterns_;
};

// A message whose field "boom" cannot be read.
class FailingRead final : public Message {
public:
    // Reading "boom" throws a std::runtime_error; every other read and write goes to the wrapped
    // message.
    explicit FailingRead(MemoryMessage inner) : inner_(std::move(inner)) {}
    std::string_view read(Field field, As as = As::Text) const override {
        if (field.name() == "boom") throw std::runtime_error("unreadable");
        return inner_.read(field, as);
    }
    void write(Field field, std::string_view value) override { inner_.write(field, value); }
    // Priority is not examined by these filters, so it is dropped.
    void set_pri(int) override {}

private:
    MemoryMessage inner_;
};

// The answer of one test: "true", "false" or the type of the error it throws.
template <class Test>
std::string answer(Test test) {
    // Both outcomes become strings, so one EXPECT_EQ compares an answer or the type of error
    // thrown. Only Error is caught, so any other exception ends the test.
    try {
        return test() ? "true" : "false";
    } catch (const Error& e) {
        return e.value().type;
    }
}

// The compact form answers exactly as the JSON walk, for settings of every kind.
TEST(CompactFilters, AnswersAsTheJsonForm) {
    struct Setting {
        const char* event;
        // In "ceee", for example, the listed values get the compact form and the other three tests
        // are empty.
        const char* forms;  // per test (values, patterns, excluded values, excluded patterns): empty, compact, json
    };
    const Setting settings[] = {
        {R"({"filter-values": {"f": "alice", "g": ["a", "b"], "syscall": ["execve", "open"]}})", "ceee"},
        {R"({"filter-values": {"f": "A", "g": "b"}, "exclude-values": {"h": ["root", "z"]}})", "cece"},
        {R"({"filter-values": {"f": "0", "g": ["0", "1"]}})", "ceee"},
        {R"({"filter-values": {"f": ""}, "exclude-values": {"f": []}})", "cece"},
        {R"({"filter-values": {"f": []}})", "ceee"},
        {R"({"filter-values": {"SysCall": ["execve"], "xsyscall": ["open"], "syscall": "59"}})", "ceee"},
        {R"({"filter-values": {"syscall": ["59"]}})", "ceee"},
        {R"({"filter-values": {"f": "alice", "boom": "x"}})", "ceee"},
        {R"({"filter-values": {"boom": "x", "f": "alice"}})", "ceee"},
        {R"({"exclude-values": {"boom": "x"}})", "eece"},
        // Hex forms against values of several sizes: only a value of the form's size can match.
        {R"({"filter-values": {"g": ["abc", "b"]}, "exclude-values": {"h": ["zz", "root"]}})", "cece"},
        // Unusual values: judged from the JSON.
        {R"({"filter-values": {"g": 5, "f": "alice"}})", "jeee"},
        {R"({"filter-values": {"f": 5}})", "jeee"},
        {R"({"filter-values": {"f": ["alice", 1]}})", "jeee"},
        {R"({"filter-values": {"f": null}, "exclude-values": {"f": {"a": 1}, "h": "z"}})", "jeje"},
        {R"({"filter-values": ["x"]})", "jeee"},
        {R"({"exclude-values": "x"})", "eeje"},
        {R"({"filter-regular-expressions": ["x"], "exclude-regular-expressions": 1})", "ejej"},
        // False by truth: passes.
        {R"({"filter-values": {}, "filter-regular-expressions": null, "exclude-values": "", "exclude-regular-expressions": []})",
         "eeee"},
        {R"({"filter-values": false, "exclude-values": 0})", "eeee"},
        {R"([1, 2])", "eeee"},
        // Patterns: compiled, missing, not compiling, compiled differently from the text.
        {R"({"filter-regular-expressions": {"f": "ali", "g": "a|6"}})", "ecee"},
        {R"({"filter-regular-expressions": {"f": "sys"}})", "ecee"},
        {R"({"filter-regular-expressions": {"f": "ali", "n": 3}})", "ecee"},
        {R"({"filter-regular-expressions": {"f": "[bad"}})", "ecee"},
        {R"({"filter-regular-expressions": {"f": "x*", "boom": "y"}})", "ecee"},
        {R"({"exclude-regular-expressions": {"f": "ro+", "h": "z"}})", "eeec"},
        {R"({"exclude-regular-expressions": {"f": "sys", "g": 3}})", "eeec"},
        {R"({"exclude-regular-expressions": {"f": "(", "h": "q"}})", "eeec"},
        {R"({"exclude-regular-expressions": {"compiled": "nothing-matches-this"}})", "eeec"},
        {R"({"filter-values": {"f": "alice"}, "filter-regular-expressions": {"f": "a"},
             "exclude-values": {"h": "root"}, "exclude-regular-expressions": {"g": "^b$"}})",
         "cccc"},
    };
    // Eight messages mix plain, hex, digit-only, empty, non-UTF-8 and unreadable ("boom") fields
    // so that every branch of both forms is reached.
    const std::vector<std::vector<std::pair<std::string, std::string>>> messages = {
        {},
        {{"f", "alice"}, {"g", "a"}, {"h", "z"}, {"syscall", "59"}, {"SysCall", "59"}, {"xsyscall", "2"}},
        {{"f", "41"}, {"g", "62"}, {"h", "7a"}, {"syscall", "3539"}, {"compiled", "xyz"}},
        {{"f", "30"}, {"g", "3031"}, {"h", "726f6f74"}, {"syscall", "2"}, {"xsyscall", "60"}},
        {{"f", "\xff"}, {"g", "b"}, {"h", "root"}, {"SysCall", "60"}},
        {{"f", "root"}, {"g", "ff"}, {"h", "q"}, {"boom", "x"}, {"compiled", "xyz"}},
        {{"f", "737973"}, {"g", "6"}, {"h", ""}, {"syscall", "execve"}},
        {{"f", ""}, {"g", ""}, {"h", ""}, {"syscall", ""}, {"xsyscall", ""}},
    };
    // Indexed by the form's integer value, so the enum must run empty, compact, json in that
    // order.
    const char codes[] = {'e', 'c', 'j'};
    for (const Setting& setting : settings) {
        Json event = Json::parse(setting.event);
        SomePatterns filter(event, kFilterRegularExpressions);
        SomePatterns exclude(event, kExcludeRegularExpressions);
        // "compiled" gets pattern "x", which matches "xyz" in messages 2 and 5, while its text in
        // the description matches nothing. The compact and JSON answers agree only if both read
        // the same source.
        exclude.replace("compiled", "x");
        // Each setting is checked once with the compiled exclusion patterns and once with nullptr,
        // where the texts are used.
        for (const FilterPatterns* compiled : {static_cast<const FilterPatterns*>(&exclude),
                                               static_cast<const FilterPatterns*>(nullptr)}) {
            CompactFilters compact(event, filter, compiled);
            std::string forms;
            for (auto test : {CompactFilters::FilterValues, CompactFilters::FilterRegularExpressions,
                              CompactFilters::ExcludeValues, CompactFilters::ExcludeRegularExpressions})
                forms += codes[static_cast<int>(compact.form(test))];
            // The chosen forms must not depend on whether compiled exclusion patterns were given.
            EXPECT_EQ(forms, setting.forms) << setting.event;
            for (size_t m = 0; m < messages.size(); ++m) {
                MemoryMessage fields;
                for (const auto& [name, value] : messages[m]) fields.set(name, value);
                // The fields move into the wrapper, so fields must not be used after this.
                FailingRead msg(std::move(fields));
                std::string where = std::string(setting.event) + " message " + std::to_string(m) +
                                    (compiled ? " compiled" : " texts");
                // All four filters are compared on the same message, with "where" naming the
                // setting, the message and the pattern source.
                EXPECT_EQ(answer([&] { return match_values(compact, msg, kSyscalls); }),
                          answer([&] { return match_values(event, msg, kSyscalls); }))
                    << where;
                EXPECT_EQ(answer([&] { return match_regular_expressions(compact, filter, msg); }),
                          answer([&] { return match_regular_expressions(event, filter, msg); }))
                    << where;
                EXPECT_EQ(answer([&] { return not_match_excluded_values(compact, msg); }),
                          answer([&] { return not_match_excluded_values(event, msg); }))
                    << where;
                EXPECT_EQ(answer([&] { return not_match_excluded_regular_expressions(compact, compiled, msg); }),
                          answer([&] { return not_match_excluded_regular_expressions(event, compiled, msg); }))
                    << where;
            }
        }
    }
}

}  // namespace
