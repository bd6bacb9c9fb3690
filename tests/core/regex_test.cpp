#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "text/json.h"
#include "text/py_regex.h"
#include "support/runtime.h"

namespace {

using zorva::Generation;
using zorva::Json;
using zorva::Regex;
using zorva::RegexError;

struct GenerationScope {
    explicit GenerationScope(Generation g) { zorva::set_generation(g); }
    ~GenerationScope() { zorva::set_generation(Generation::Py3); }
};

Json load_cases(const char* name) {
    std::ifstream in(std::string(ZORVA_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in) << name;
    return Json::parse(in);
}

// Compares every pattern of the corpus with what CPython's re gave for it.
void check_corpus(const char* file, Generation g) {
    GenerationScope scope(g);
    Json data = load_cases(file);
    ASSERT_GT(data["cases"].size(), 50u);
    for (const Json& c : data["cases"]) {
        std::string pattern = c["pattern"];
        SCOPED_TRACE("pattern " + pattern);
        if (c.contains("error")) {
            try {
                Regex rx(pattern);
                ADD_FAILURE() << "compiled, Python refuses: " << c["error"].get<std::string>();
            } catch (const RegexError& e) {
                if (c["exact"].get<bool>()) {
                    EXPECT_EQ(e.what(), c["error"].get<std::string>());
                }
            }
            continue;
        }
        std::unique_ptr<Regex> rx;
        try {
            rx = std::make_unique<Regex>(pattern);
        } catch (const RegexError& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        EXPECT_EQ(rx->group_names(), c["names"].get<std::vector<std::string>>());
        for (const Json& r : c["results"]) {
            std::string line = r["line"];
            SCOPED_TRACE("line " + Json(line).dump());
            zorva::Captures caps;
            bool matched = rx->match(line, &caps);
            ASSERT_EQ(matched, !r["groups"].is_null());
            if (!matched) continue;
            const Json& groups = r["groups"];
            ASSERT_EQ(caps.size(), groups.size());
            for (size_t i = 0; i < groups.size(); ++i) {
                auto got = caps.group(i);
                if (groups[i].is_null())
                    EXPECT_FALSE(got.has_value()) << "group " << i;
                else
                    EXPECT_EQ(got.value_or("<unset>"), groups[i].get<std::string>()) << "group " << i;
            }
        }
    }
}

TEST(Regex, MatchesPython3Corpus) { check_corpus("regex_cases_py3.json", Generation::Py3); }
TEST(Regex, MatchesPython27Corpus) { check_corpus("regex_cases_py2.json", Generation::Py2); }

TEST(Regex, NamedGroupsByName) {
    Regex rx(R"((?P<key>\w+)=(?P<value>\S*)(?P<tail> .*)?)");
    zorva::Captures caps;
    ASSERT_TRUE(rx.match("user=alice", &caps));
    EXPECT_EQ(caps["key"], "user");
    EXPECT_EQ(caps.group("value").value(), "alice");
    EXPECT_FALSE(caps.group("tail").has_value());
    EXPECT_FALSE(caps.group("nosuch").has_value());
    EXPECT_EQ(rx.group_index("value"), 2);
    EXPECT_EQ(rx.group_index("nosuch"), -1);
    EXPECT_EQ(rx.pattern(), R"((?P<key>\w+)=(?P<value>\S*)(?P<tail> .*)?)");
}

TEST(Regex, MovedRegexStillMatches) {
    Regex a("ab+");
    Regex b(std::move(a));
    EXPECT_TRUE(b.match("abbb"));
    Regex c("x");
    c = std::move(b);
    EXPECT_TRUE(c.match("ab"));
    EXPECT_FALSE(c.match("x"));
}

TEST(Regex, CatastrophicBacktrackingIsNoMatch) {
    Regex rx("(a+)+b");
    EXPECT_FALSE(rx.match(std::string(40, 'a')));
    EXPECT_TRUE(rx.match(std::string(40, 'a') + "b"));
}

TEST(Regex, InvalidUtf8TextIsNoMatch) {
    Regex rx(".*");
    EXPECT_FALSE(rx.match("\xff\xfe"));
    EXPECT_TRUE(rx.match("ok"));
    // The whole text counts, also beyond what the pattern reaches; each form that strict
    // UTF-8 refuses, next to its nearest valid neighbours.
    Regex first("a");
    struct Case {
        std::string_view tail;
        bool valid;
    } cases[] = {
        {"", true},
        {"\xc2\x80", true},                // U+0080
        {"\xc1\xbf", false},               // overlong two bytes
        {"\xe0\xa0\x80", true},           // U+0800
        {"\xe0\x9f\xbf", false},          // overlong three bytes
        {"\xed\x9f\xbf", true},           // U+D7FF
        {"\xed\xa0\x80", false},          // a surrogate
        {"\xf0\x90\x80\x80", true},      // U+10000
        {"\xf0\x8f\xbf\xbf", false},     // overlong four bytes
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},  // five bytes
        {"\x80", false},                    // a lone continuation byte
        {"\xe2\x82", false},               // cut short at the end
        {"\xe2\x82x", false},              // cut short before ASCII
        {std::string_view("\0", 1), true},
    };
    for (const Case& c : cases) {
        std::string text = "a" + std::string(c.tail) + "bcdefghijklmnop";
        EXPECT_EQ(first.match(text), c.valid) << testing::PrintToString(text);
        EXPECT_EQ(rx.match(text), c.valid) << testing::PrintToString(text);
    }
}

TEST(Regex, EncodedSurrogatesAreCharactersUnder27Only) {
    // 2.7 decodes "\xed\xa0\x80" as U+D800; 3 refuses it before any pattern runs
    const std::string text = "a|\xed\xa0\x80\xed\xbf\xbfz|9";
    zorva::Captures groups;
    {
        GenerationScope scope(Generation::Py2);
        Regex rx(R"(a\|(?P<field>[^|]*)\|(?P<digit>\d))");
        ASSERT_TRUE(rx.match(text, &groups));
        EXPECT_EQ(groups["field"], "\xed\xa0\x80\xed\xbf\xbfz");  // the original bytes
        EXPECT_EQ(groups["digit"], "9");
        EXPECT_FALSE(Regex(R"(a\|\w)").match(text));
        EXPECT_TRUE(Regex(R"(a\|\S.z)").match(text));
        EXPECT_FALSE(rx.match("a|\xed\x9f|9"));  // a sequence cut short stays invalid
    }
    EXPECT_FALSE(Regex(".*").match(text));
}

TEST(Regex, LongLineNeedsLargeJitStack) {
    // deep recursion of a group repeat on a long line must still match, not fail quietly
    Regex rx("(?:(a)|b)*c");
    std::string line;
    for (int i = 0; i < 200000; ++i) line += (i % 2) ? 'a' : 'b';
    EXPECT_TRUE(rx.match(line + "c"));
}

TEST(Regex, ConcurrentMatchesAgree) {
    Regex rx(R"((?P<n>\d+)-(?P<w>\w+))");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                std::string line = std::to_string(i * 4 + t) + "-w" + std::to_string(t);
                zorva::Captures caps;
                if (!rx.match(line, &caps) || caps["n"] != std::to_string(i * 4 + t) || caps["w"] != "w" + std::to_string(t))
                    ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
