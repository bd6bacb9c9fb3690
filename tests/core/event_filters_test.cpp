#include "classification/event_filters.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support/error.h"

using namespace zorva;

namespace {

// Compiled "filter-regular-expressions" of one description, as the catalogue keeps them.
class CompiledPatterns final : public FilterPatterns {
public:
    explicit CompiledPatterns(const Json& event) {
        auto it = event.find(kFilterRegularExpressions);
        if (it == event.end() || !it->is_object()) return;
        for (auto e = it->begin(); e != it->end(); ++e)
            patterns_.emplace(e.key(), std::make_unique<Regex>(e.value().get<std::string>()));
    }
    const Regex* pattern(std::string_view field) const override {
        auto it = patterns_.find(field);
        return it == patterns_.end() ? nullptr : it->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<Regex>, std::less<>> patterns_;
};

struct Case {
    const char* what;
    const char* event;  // JSON
    const char* field;  // value of the field "f" ("\x01" marks an absent field)
    bool expected;
};

bool run(const Json& event, const MemoryMessage& msg, const SyscallTable& syscalls) {
    if (event.contains(kFilterValues)) return match_values(event, msg, syscalls);
    if (event.contains(kExcludeValues)) return not_match_excluded_values(event, msg);
    if (event.contains(kExcludeRegularExpressions)) return not_match_excluded_regular_expressions(event, nullptr, msg);
    return match_regular_expressions(event, CompiledPatterns(event), msg);
}

const SyscallTable kSyscalls = {{"59", "execve"}, {"2", "open"}};

TEST(EventFilters, TableOfCases) {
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
    for (const Case& c : cases) {
        MemoryMessage msg;
        if (std::string_view(c.field) != "\x01") msg.set("f", c.field);
        msg.set("syscall", c.field);
        msg.set("SysCall", c.field);
        msg.set("h", "z");
        EXPECT_EQ(run(Json::parse(c.event), msg, kSyscalls), c.expected) << c.what;
    }
}

TEST(EventFilters, EmptySyscallTableFailsEverySyscallList) {
    MemoryMessage msg{{"syscall", "59"}};
    EXPECT_FALSE(match_values(Json::parse(R"({"filter-values": {"syscall": ["execve"]}})"), msg, {}));
}

TEST(EventFilters, SettingThatIsNotAMapEscapes) {
    MemoryMessage msg{{"f", "x"}};
    for (const char* event : {R"({"filter-values": ["x"]})", R"({"exclude-values": "x"})"}) {
        try {
            run(Json::parse(event), msg, kSyscalls);
            ADD_FAILURE() << event;
        } catch (const Error& e) {
            EXPECT_EQ(e.value().type, "AttributeError");
            EXPECT_NE(e.value().args[0].text.find("has no attribute 'items'"), std::string::npos);
        }
    }
}

TEST(EventFilters, ExclusionPatternsAreCompiledOnceAndFailuresRemembered) {
    const Regex* first = exclusion_pattern("abc+");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(exclusion_pattern("abc+"), first);
    EXPECT_EQ(exclusion_pattern("(?P<x"), nullptr);
    EXPECT_EQ(exclusion_pattern("(?P<x"), nullptr);
}

TEST(EventFilters, ExclusionPatternCacheSharedByThreads) {
    std::vector<const Regex*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i) seen[t] = exclusion_pattern("shared-" + std::to_string(i % 50) + "[0-9]+");
        });
    for (auto& t : threads) t.join();
    for (const Regex* r : seen) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, seen[0]);
        EXPECT_TRUE(r->match("shared-497"));
    }
}

}  // namespace
