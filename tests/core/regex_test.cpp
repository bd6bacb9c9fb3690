#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "classification/audit_parser.h"
#include "parsers/network_log_reader.h"
#include "support/runtime.h"
#include "test_support.h"
#include "text/json.h"
#include "text/py_regex.h"

namespace {

using zorva::Generation;
using zorva::Json;
using zorva::MatchOutcome;
using zorva::Regex;
using zorva::RegexError;

struct GenerationScope {
    explicit GenerationScope(Generation g) { zorva::set_generation(g); }
    ~GenerationScope() { zorva::set_generation(Generation::Py3); }
};

bool matches(const Regex& rx, std::string_view text, zorva::Captures* captures = nullptr) {
    return rx.attempt(text, captures) == MatchOutcome::Match;
}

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
            bool matched = matches(*rx, line, &caps);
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

// The readers' patterns that are written to cost no more than their line: on the tables, the
// interpreter gave each the same results as the pattern the catalogues were written against.
TEST(Regex, ReadersFormsGiveTheOriginalsResultsOnTheTables) {
    for (auto [file, generation] : {std::pair{"regex_cases_py3.json", Generation::Py3},
                                    std::pair{"regex_cases_py2.json", Generation::Py2}}) {
        SCOPED_TRACE(file);
        GenerationScope scope(generation);
        const zorva::NetworkLogReader network;
        std::set<std::string> readers = {zorva::kAuditStampPattern,
                                         network.pattern(zorva::NetworkLine::DhcpNetmask).pattern()};
        const Json cases = load_cases(file)["cases"];
        for (const Json& form : cases) {
            if (!form.contains("same_as")) continue;
            readers.erase(form["pattern"].get<std::string>());
            const Json* original = nullptr;
            for (const Json& c : cases)
                if (c["pattern"] == form["same_as"]) original = &c;
            ASSERT_TRUE(original) << form["same_as"];
            const Json &want = (*original)["results"], &got = form["results"];
            ASSERT_EQ(got.size(), want.size());
            int matched = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i], want[i]) << want[i]["line"];
                matched += !want[i]["groups"].is_null();
            }
            EXPECT_GT(matched, 40) << form["pattern"];
        }
        EXPECT_TRUE(readers.empty()) << *readers.begin();  // each reader's form is on the tables
    }
}

TEST(Regex, NamedGroupsByName) {
    Regex rx(R"((?P<key>\w+)=(?P<value>\S*)(?P<tail> .*)?)");
    zorva::Captures caps;
    ASSERT_TRUE(matches(rx, "user=alice", &caps));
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
    EXPECT_TRUE(matches(b, "abbb"));
    Regex c("x");
    c = std::move(b);
    EXPECT_TRUE(matches(c, "ab"));
    EXPECT_FALSE(matches(c, "x"));
}

// "rm -r -f /srv/data" padded with 2,800 more "-r" arguments (30 KB): ".*-r.*-f" backtracks over
// the square of it before it finds the one "-f". Python's re matches it.
std::string padded_command() {
    std::string line = "rm -r -f /srv/data";
    for (int i = 0; i < 2800; ++i) line += " -r /srv/xx";
    return line;
}

TEST(Regex, LimitReachedIsUndecidedNotNoMatch) {
    const std::string padded = padded_command();
    const std::string first_1280 = padded.substr(0, 1280);
    std::string padded_without_f = padded;
    padded_without_f.replace(padded.find("-f"), 2, "-g");
    struct Case {
        const char* pattern;
        zorva::MatchBudget budget;
        const std::string& text;
        MatchOutcome expected;
    } cases[] = {
        {".*-r.*-f", zorva::MatchBudget::Line, padded, MatchOutcome::Undecided},
        {".*-r.*-f", zorva::MatchBudget::Settings, padded, MatchOutcome::Match},  // Python's answer
        {".*-r.*-f", zorva::MatchBudget::Settings, padded_without_f, MatchOutcome::NoMatch},
        // a cube of splits, none followed by "-f": beyond any budget
        {".*-r.*-r.*-f", zorva::MatchBudget::Settings, padded, MatchOutcome::Undecided},
        // a family of short lines: a longer one is not read at all
        {".*-r.*-f", zorva::MatchBudget::ShortLine, padded, MatchOutcome::Undecided},
        {".*-r.*-f", zorva::MatchBudget::ShortLine, first_1280, MatchOutcome::Match},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Regex(c.pattern, c.budget).attempt(c.text), c.expected);
    }
}

TEST(Regex, UndecidedMatchIsPrintedOnceAMinutePerPattern) {
    zorva::test::PrintedLines printed;
    const std::string padded = padded_command();
    Regex rx(".*-r.*-f"), other(".*-r.*-f");
    zorva::Captures caps;
    EXPECT_FALSE(rx.match(padded, &caps, "ModZorvaExampleParser.parse()"));
    EXPECT_FALSE(rx.match(padded, &caps, "ModZorvaExampleParser.parse()"));
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0],
              "('ModZorvaExampleParser.parse()', RuntimeError(\"pattern '.*-r.*-f' could not decide a text of 30818 "
              "bytes within its limits; taken as not matching (reported once a minute)\"))\n");
    // another pattern has its own minute; a decided answer prints nothing
    EXPECT_FALSE(other.match(padded, &caps, "ModZorvaExampleParser.parse()"));
    EXPECT_TRUE(rx.match("rm -r -f /", &caps, "ModZorvaExampleParser.parse()"));
    EXPECT_EQ(printed.lines().size(), 2u);
}

TEST(Regex, InvalidUtf8TextIsNoMatch) {
    Regex rx(".*");
    EXPECT_FALSE(matches(rx, "\xff\xfe"));
    EXPECT_TRUE(matches(rx, "ok"));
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
        EXPECT_EQ(matches(first, text), c.valid) << testing::PrintToString(text);
        EXPECT_EQ(matches(rx, text), c.valid) << testing::PrintToString(text);
    }
}

TEST(Regex, EncodedSurrogatesAreCharactersUnder27Only) {
    // 2.7 decodes "\xed\xa0\x80" as U+D800; 3 refuses it before any pattern runs
    const std::string text = "a|\xed\xa0\x80\xed\xbf\xbfz|9";
    zorva::Captures groups;
    {
        GenerationScope scope(Generation::Py2);
        Regex rx(R"(a\|(?P<field>[^|]*)\|(?P<digit>\d))");
        ASSERT_TRUE(matches(rx, text, &groups));
        EXPECT_EQ(groups["field"], "\xed\xa0\x80\xed\xbf\xbfz");  // the original bytes
        EXPECT_EQ(groups["digit"], "9");
        EXPECT_FALSE(matches(Regex(R"(a\|\w)"), text));
        EXPECT_TRUE(matches(Regex(R"(a\|\S.z)"), text));
        EXPECT_FALSE(matches(rx, "a|\xed\x9f|9"));  // a sequence cut short stays invalid
    }
    EXPECT_FALSE(matches(Regex(".*"), text));
}

TEST(Regex, LongLineNeedsLargeJitStack) {
    // deep recursion of a group repeat on a long line must still match, not fail quietly
    Regex rx("(?:(a)|b)*c");
    std::string line;
    for (int i = 0; i < 200000; ++i) line += (i % 2) ? 'a' : 'b';
    EXPECT_TRUE(matches(rx, line + "c"));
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
                if (!matches(rx, line, &caps) || caps["n"] != std::to_string(i * 4 + t) || caps["w"] != "w" + std::to_string(t))
                    ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
