/*
 * Tests event preparation: reading message parameters from a shared description, writing prefixed
 * constants and copied fields, the syslog priority taken from names, unique identifiers under
 * threads, and the syslog name tables. The Preparation fixture installs an account database with
 * no members and no login names for each test. TearDown clears that database and restores
 * Generation::Py3, so one test's settings do not reach the next. Errors are checked through
 * python_repr, which must reproduce Python's wording exactly.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/diag.h"
#include "support/error.h"
#include "preparation/event_preparation.h"
#include "preparation/identity.h"
#include "preparation/message_params.h"
#include "text/py_regex.h"
#include "support/runtime.h"

using namespace zorva;

namespace {

// Wraps the parsed description in a shared_ptr to const Json, which the returned parameters share.
MessageParams params_of(const char* description) {
    return get_message_params(std::make_shared<const Json>(Json::parse(description)));
}

// An account database without the administrators' group keeps the identity steps quiet.
struct NoAdmins final : AccountDatabase {
    // No members and no login names, so the identity steps find nothing to add.
    std::vector<std::string> group_members(std::string_view) const override { return {}; }
    std::optional<std::string> login_name(long long) const override { return std::nullopt; }
};

class Preparation : public ::testing::Test {
protected:
    void SetUp() override { set_account_database(&db_); }
    // Both setters change settings that outlive the test, so they are reset after each one.
    void TearDown() override {
        set_account_database(nullptr);
        set_generation(Generation::Py3);
    }
    NoAdmins db_;
};

}  // namespace

TEST(MessageParamsTest, DefaultsAndSharedMapsOfADescription) {
    // A null setting and an empty object must give the same defaults.
    for (const EventSettings& none : {EventSettings(), std::make_shared<const Json>(Json::object())}) {
        MessageParams p = get_message_params(none);
        for (std::size_t f = 0; f < MessageParams::kFieldCount; ++f) {
            auto field = static_cast<MessageParams::Field>(f);
            EXPECT_TRUE(p.is_default(field));
            EXPECT_FALSE(truth(p.get(field)));
            // Only the first three fields default to strings; the rest default to other falsy
            // values.
            EXPECT_EQ(p.get(field).is_string(), f < 3);
        }
    }
    auto event = std::make_shared<const Json>(
        Json::parse(R"({"message-type": "audit", "message-params": {"message_id": "x"}, "check-sudo": {}})"));
    MessageParams a = get_message_params(event), b = get_message_params(event);
    EXPECT_EQ(a.type(), "audit");
    // Both parameter sets point into the description itself rather than into copies.
    EXPECT_EQ(&a.main(), &b.main());
    EXPECT_EQ(&a.main(), &(*event)["message-params"]);
    EXPECT_FALSE(a.is_default(MessageParams::CheckSudo));
    EXPECT_TRUE(a.is_default(MessageParams::Extend));
    EXPECT_EQ(MessageParams::attribute_name(MessageParams::NeedAccountTypeFromName), "need_account_type_from_name");

    // The parameters keep the description alive on their own.
    std::weak_ptr<const Json> watch = event;
    // The description's own pointer is dropped; a still holds it, so main() stays readable.
    event.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(a.main()["message_id"], "x");
}

// An array is true but is not a map, so reading it raises Python's AttributeError for get.
TEST(MessageParamsTest, TrueDescriptionThatIsNotAMapRaises) {
    try {
        get_message_params(std::make_shared<const Json>(Json::array({1})));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "AttributeError(\"'list' object has no attribute 'get'\")");
    }
}

// Each extend entry copies its key's field: "both" overrides its constant, a disabled entry writes
// nothing, and a missing or non-UTF-8 field writes "". Entries marked need-decode are decoded only
// when the hex is even-length, unbroken and valid UTF-8, and decoded NUL becomes a space.
// Otherwise the raw text is kept.
TEST_F(Preparation, PrefixConstantsCopiesAndHexRule) {
    MessageParams p = params_of(R"({
        "message-type": "audit",
        "message-params": {"message_id": "successed_auth", "user": "constant", "both": "constant"},
        "extend-message-params": {
            "both": {"key": "A"},
            "off": {"key": "A", "enabled": "0"},
            "off_number": {"key": "A", "enabled": 1},
            "missing": {"key": "NOPE"},
            "bad_utf8": {"key": "BAD"},
            "hex_nul": {"key": "H1", "need-decode": "1"},
            "hex_upper": {"key": "H2", "need-decode": "1"},
            "hex_odd": {"key": "H3", "need-decode": "1"},
            "hex_blank": {"key": "H4", "need-decode": "1"},
            "hex_lead": {"key": "H5", "need-decode": "1"},
            "hex_empty": {"key": "NOPE", "need-decode": "1"},
            "hex_ctrl": {"key": "H6", "need-decode": "1"},
            "title": {"key": ".auditd.proctitle"}
        }})");
    MemoryMessage m{{"A", "a-value"},  {"BAD", "\xff"},   {"H1", "6a006b"}, {"H2", "4A4b4C"},
                    {"H3", "6a0"},     {"H4", "6a 6b"},   {"H5", "c3"},     {"H6", "1003"},
                    {".auditd.proctitle", "a\tb\tc"}};
    prepare_event(m, p);
    // Builds the name from "MSG.zorva-", the message type "audit" and a dot.
    auto v = [&](const char* name) { return m.get(std::string("MSG.zorva-audit.") + name); };
    EXPECT_EQ(v("message_id"), "successed_auth");
    EXPECT_EQ(v("user"), "constant");
    EXPECT_EQ(v("both"), "a-value");
    EXPECT_FALSE(m.has("MSG.zorva-audit.off"));
    EXPECT_FALSE(m.has("MSG.zorva-audit.off_number"));
    EXPECT_TRUE(m.has("MSG.zorva-audit.missing"));
    EXPECT_EQ(v("missing"), "");
    EXPECT_EQ(v("bad_utf8"), "");
    EXPECT_EQ(v("hex_nul"), "j k");
    EXPECT_EQ(v("hex_upper"), "JKL");
    EXPECT_EQ(v("hex_odd"), "6a0");
    EXPECT_EQ(v("hex_blank"), "6a 6b");
    EXPECT_EQ(v("hex_lead"), "c3");
    EXPECT_EQ(v("hex_empty"), "");
    EXPECT_EQ(v("hex_ctrl"), "\x10\x03");
    EXPECT_EQ(m.get(".auditd.proctitle"), "a b c");
    EXPECT_EQ(v("title"), "a b c") << "the title is cleaned before the copies";
}

// Without a message type the prefix is "MSG.zorva-syslog.", and a message with no title gets none
// written.
TEST_F(Preparation, EmptyTypeUsesTheSyslogPrefixAndEmptyTitleIsNotWritten) {
    MemoryMessage m;
    prepare_event(m, params_of(R"({"message-params": {"k": "v"}})"));
    EXPECT_EQ(m.get("MSG.zorva-syslog.k"), "v");
    EXPECT_FALSE(m.has(".auditd.proctitle"));
}

// The error raised on "x" leaves the constant "a" already written, but unique_id is not written,
// so the identifier comes after the extend step.
TEST_F(Preparation, UncaughtErrorsLeaveWithEarlierPairsWritten) {
    MemoryMessage m;
    try {
        prepare_event(m, params_of(R"({"message-type": "t", "message-params": {"a": "1"},
                                       "extend-message-params": {"x": "not a map"}})"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()), "AttributeError(\"'str' object has no attribute 'get'\")");
    }
    EXPECT_EQ(m.get("MSG.zorva-t.a"), "1");
    EXPECT_FALSE(m.has("MSG.zorva-t.unique_id"));

    MemoryMessage n;
    // A number among the constants also raises an Error.
    EXPECT_THROW(prepare_event(n, params_of(R"({"message-params": {"number": 5}})")), Error);

    // Under Py2, a non-ASCII message type fails when encoded as ASCII; TearDown restores Py3.
    set_generation(Generation::Py2);
    try {
        prepare_event(n, params_of(R"({"message-type": "a\u00e9\u00e9b", "message-params": {"k": "v"}})"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(python_repr(e.value()),
                  "UnicodeEncodeError('ascii', u'a\\xe9\\xe9b', 1, 3, 'ordinal not in range(128)')");
    }
}

// pri is facility * 8 + severity. For authpriv (10) and warning (4), that gives 84. A name in the
// description wins over one in the message, and each part falls back on its own: cron (9) with the
// message's err (3) gives 75. Unknown names fall back to user (1) and notice (5), giving 13. An
// undecodable name leaves the starting -1.
TEST_F(Preparation, PriorityFromEventNamesThenMessageThenDefaults) {
    struct Case {
        const char* facility;
        const char* severity;
        const char* msg_facility;
        const char* msg_priority;
        int pri;
    } cases[] = {
        {"authpriv", "warning", "", "", 84},
        {"", "", "kern", "info", 6},
        {"", "", "bogus", "warn", 13},
        {"local7", "debug", "", "", 191},
        {"kern", "emerg", "local7", "debug", 0},
        {"Auth", "", "mail", "err", 19},
        {"cron", "", "mail", "err", 75},
        {"", "critical", "daemon", "", 26},
        {"solaris-cron", "informational", "", "", 126},       // the longest names
        {"", "", "solaris-cronx", "emergency", 8},          // longer than any: not a prefix match
        {"", "", "local", "inf", 13},
        {"", "", "\xff", "info", -1},  // an undecodable name leaves the priority as it was
    };
    for (const auto& c : cases) {
        Json d = {{"message-params", {{"k", "v"}}}};
        if (*c.facility) d["message-syslog-facility"] = c.facility;
        if (*c.severity) d["message-syslog-priority"] = c.severity;
        MemoryMessage m{{"FACILITY", c.msg_facility}, {"PRIORITY", c.msg_priority}};
        prepare_priority(m, get_message_params(std::make_shared<const Json>(d)));
        EXPECT_EQ(m.pri(), c.pri) << c.facility << "/" << c.severity << "/" << c.msg_facility;
    }
    MemoryMessage m;
    // A facility given as a list is not used, so the priority stays at -1.
    prepare_priority(m, params_of(R"({"message-syslog-facility": ["kern"]})"));
    EXPECT_EQ(m.pri(), -1);
}

TEST_F(Preparation, UniqueIdentifiersUnderEightThreadsNeverRepeat) {
    // Captures the counter after the colon at the end of each identifier.
    const Regex form(R"((\d+)\.\d{3}:(?P<counter>\d+)$)");
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::uint64_t before = message_counter();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                MemoryMessage m;
                prepare_unique_id(m, "P.");
                Captures match;
                std::string id = m.get("P.unique_id");
                ASSERT_EQ(form.attempt(id, &match), MatchOutcome::Match) << id;
                // Each thread fills only its own vector, so no lock is needed.
                seen[t].push_back(std::stoull(std::string(match["counter"])));
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::uint64_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    // 8 × 2000 = 16000 distinct counters, with no repeat across threads.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // The counters form the unbroken range starting at the counter read before the threads ran.
    EXPECT_EQ(*all.begin(), before);
    EXPECT_EQ(*all.rbegin(), before + kThreads * kEach - 1);
    EXPECT_EQ(message_counter(), before + kThreads * kEach);
}

TEST(SyslogTables, NamesAndCodes) {
    EXPECT_EQ(syslog_facilities().size(), 24u);
    EXPECT_EQ(syslog_priorities().size(), 12u);
    // Index 15 is "solaris-cron" with code 15. The priority table has 12 entries, so several names
    // share a level: "informational" at index 3 has code 6.
    EXPECT_EQ(syslog_facilities()[15], (std::pair<std::string, int>{"solaris-cron", 15}));
    EXPECT_EQ(syslog_priorities()[3], (std::pair<std::string, int>{"informational", 6}));
}
