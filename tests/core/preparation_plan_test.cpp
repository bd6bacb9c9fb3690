// A catalogue event's preparation plan against the general path it stands in for: the same
// writes in the same order, the same priority, the same printed pairs and the same escaping
// error, under both generations and with every answer of the administrators' group.
#include <gtest/gtest.h>

#include <map>

#include "catalogue/event_catalogue.h"
#include "preparation/event_preparation.h"
#include "preparation/identity.h"
#include "preparation/message_params.h"
#include "support/diag.h"
#include "support/error.h"
#include "support/runtime.h"
#include "system/account_tables.h"
#include "test_support.h"

using namespace zorva;

namespace {

// Every write in order over a message holding the input. A name holding "refused" cannot be
// written, as the host refuses some writes.
class RecordingMessage final : public Message {
public:
    // Reads go straight to the held MemoryMessage, so a value written earlier in a run can be read
    // back later in the same run.
    explicit RecordingMessage(MemoryMessage values) : values_(std::move(values)) {}
    std::string_view read(Field field, As as = As::Text) const override { return values_.read(field, as); }
    // A refused name throws before anything is recorded or stored, so a refused write leaves no
    // entry in writes and no readable value.
    void write(Field field, std::string_view value) override {
        std::string_view name = field.name();
        if (name.find("refused") != std::string_view::npos)
            throw Error({"ValueError", {PyArg::native("refused " + std::string(name))}, {}});
        // Identifiers differ by clock and counter: only their place and name are compared.
        bool id = name.size() >= 9 && name.substr(name.size() - 9) == "unique_id";
        // Only the recorded text is masked: values_ still gets the real identifier below, so any
        // later read of it sees the true value.
        writes.push_back(std::string(name) + "=" + (id ? std::string("<id>") : std::string(value)));
        // Storing after recording keeps writes in call order while keeping the held values
        // current.
        values_.write(field, value);
    }
    // The priority goes into the same list as the field writes, so its place among them is
    // compared too, not only its number.
    void set_pri(int pri) override { writes.push_back("pri=" + std::to_string(pri)); }

    std::vector<std::string> writes;

private:
    MemoryMessage values_;
};

// Group lookups depend on mode: Admins gives two members for kAdminGroup only, NoAdmins gives an
// empty list for every group, and Broken throws an OSError with number 5 for any group. login_name
// ignores mode and knows only uids 1000 and 1001.
struct FakeDatabase final : AccountDatabase {
    enum Mode { Admins, NoAdmins, Broken } mode = Admins;
    std::vector<std::string> group_members(std::string_view group) const override {
        if (mode == Broken) throw Error(PyError::os(5, "OSError"));
        if (mode == NoAdmins || group != kAdminGroup) return {};
        return {"alice", "root"};
    }
    std::optional<std::string> login_name(long long uid) const override {
        if (uid == 1000) return "alice";
        if (uid == 1001) return "bob";
        return std::nullopt;
    }
};

// What a run leaves behind. error is "none" on success, otherwise the Python repr of the thrown
// Error's value.
struct Outcome {
    std::vector<std::string> writes;
    std::string error;
    std::vector<std::string> printed;
};

// Builds a fresh message from the same inputs for every call. These include a tab inside the
// proctitle, a lone 0xff byte under BAD, an odd-length hex under ODD, a PRIORITY that names no
// priority, and the AUID and GID 970001 that the seeded tables resolve.
Outcome run(const MessageParams& params) {
    // The deletion below erases the entries: each run starts from them.
    uid_logins_table().set("970001", "deleted-user");
    gid_groupnames_table().set("970001", "some-group");
    RecordingMessage msg(MemoryMessage{{".auditd.proctitle", "sshd:\talice"},
                                       {"A", "a-value"},
                                       {"BAD", "\xff"},
                                       {"HEX", "6a006b"},
                                       {"ODD", "6a0"},
                                       {"AUID", "970001"},
                                       {"GID", "970001"},
                                       {"UID", "1000"},
                                       {"ACCT", "alice"},
                                       {"NAME_E", "\xc3\xa9"},
                                       {"FACILITY", "mail"},
                                       {"PRIORITY", "bogus"},
                                       {".auditd.msg.op", "deleting user entries"}});
    // Created before the event is prepared and read after it, so the lines it holds are the ones
    // printed during the preparation.
    test::PrintedLines printed;
    Outcome out;
    try {
        // Only Error is caught. Any other exception leaves run and fails the test instead of being
        // compared.
        prepare_event(msg, params);
        out.error = "none";
    } catch (const Error& e) {
        // Comparing the repr checks the error's type and text, not only that an error happened.
        out.error = python_repr(e.value());
    }
    // The writes are copied on both paths, so the writes made before an escaping error must match
    // as well.
    out.writes = msg.writes;
    out.printed = printed.lines();
    return out;
}

// Installs the fake database for every test. TearDown puts the generation back to Py3 and removes
// the 970001 entries, so later tests see neither the Py2 setting left by the loops nor the seeded
// names.
class PreparationPlanTest : public ::testing::Test {
protected:
    void SetUp() override { set_account_database(&db_); }
    void TearDown() override {
        set_account_database(nullptr);
        set_generation(Generation::Py3);
        uid_logins_table().erase("970001");
        gid_groupnames_table().erase("970001");
    }
    FakeDatabase db_;
};

}  // namespace

// Each case is turned into parameters twice: through EventDescription, which may attach a plan,
// and through get_message_params, which never does. Both are then run under each of the two
// generations and the three database modes, and the six outcomes of the two paths are compared.
TEST_F(PreparationPlanTest, SameWritesErrorsAndPrintedPairsAsTheGeneralPath) {
    struct Case {
        const char* description;
        // Cases with false here raise while their settings are read at one step, so the
        // EventDescription must leave its parameters without a plan.
        bool planned;      // the plan models it
        bool serves_py2;   // and 2.7 raises nothing while reading it
    } cases[] = {
        // Everything the plan models at once.
        {R"({"message-type": "audit", "message-syslog-facility": "authpriv", "message-syslog-priority": "warning",
             "message-params": {"message_id": "login", "type_en": "Logins", "user": "constant"},
             "extend-message-params": {
                 "user": {"key": "A"}, "off": {"key": "A", "enabled": "0"}, "off_number": {"key": "A", "enabled": 1},
                 "on": {"key": "A", "enabled": "1"}, "hex": {"key": "HEX", "need-decode": "1"},
                 "hex_odd": {"key": "ODD", "need-decode": "1"}, "hex_off": {"key": "HEX", "need-decode": "0"},
                 "no_key": {}, "key_number": {"key": 7}, "missing": {"key": "NOPE"}, "bad": {"key": "BAD"},
                 "title": {"key": ".auditd.proctitle"}},
             "check-sudo": {"key": "AUID"}, "get-username-from-id": {"key": "AUID"},
             "get-groupname-from-id": {"key": "GID"},
             "get-account-type-from-id": {"key": "UID"}, "get-account-type-from-name": {"key": "ACCT"}})",
         true, true},
        // Names from the message, and names the tables do not hold.
        {R"({"message-type": "t", "message-params": {"k": "v"}})", true, true},
        {R"({"message-type": "t", "message-syslog-facility": "nope", "message-syslog-priority": "crit",
             "message-params": {"k": "v"}})", true, true},
        {R"({"message-type": "t", "message-syslog-facility": 4, "message-params": {"k": "v"}})", true, true},
        // A name that cannot be looked up leaves the priority alone.
        {R"({"message-type": "t", "message-syslog-facility": ["kern"], "message-params": {"k": "v"}})", true, true},
        {R"({"message-type": "t", "message-syslog-priority": {"a": 1}, "message-params": {"k": "v"}})", true, true},
        // Prefixes: none, a number, and a type 2.7 cannot encode.
        {R"({"message-params": {"k": "v"}})", true, true},
        {R"({"message-type": 5, "message-params": {"k": "v"}})", true, true},
        {R"({"message-type": "a\u00e9", "message-params": {"k": "v"}})", true, false},
        // Empty parameters still write the title, priority and identifier.
        {R"({"message-type": "t", "message-params": {}})", true, true},
        // Identity steps switched off, keys that are not texts, keys 2.7 cannot encode.
        {R"({"message-type": "t", "message-params": {"k": "v"}, "check-sudo": {"key": "AUID", "enabled": "0"},
             "get-username-from-id": {"key": 5}, "get-groupname-from-id": "",
             "get-account-type-from-id": {"key": "UID", "enabled": "0"}, "get-account-type-from-name": {}})",
         true, true},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "check-sudo": {"key": null}})", true, true},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "check-sudo": {"key": true}})", true, true},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "check-sudo": {}})", true, true},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "check-sudo": {"key": "\u00e9"}})", true, false},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "get-account-type-from-id": {"key": 3},
             "get-account-type-from-name": {"key": "NAME_E"}})", true, true},
        {R"({"message-type": "t", "message-params": {"k": "v"}, "get-account-type-from-id": {},
             "get-account-type-from-name": {"key": "ACCT", "enabled": "0"}})", true, true},
        // Writes the host refuses: a constant's escapes; a copy's empty fallback escapes; the sudo
        // flag's is printed.
        {R"({"message-type": "t", "message-params": {"a": "1", "refused": "2"}})", true, true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "extend-message-params": {"refused": {"key": "A"}}})",
         true, true},
        {R"({"message-type": "refused", "message-params": {}, "check-sudo": {"key": "AUID"}})", true, true},
        // Settings that raise at their step keep the general path.
        {R"({"message-type": "t", "message-params": {"a": "1", "number": 5, "b": "2"}})", false, true},
        {R"({"message-type": "t", "message-params": ["k"]})", false, true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "extend-message-params": {"x": "not a map"}})", false,
         true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "extend-message-params": []})", false, true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "check-sudo": "on"})", false, true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "get-username-from-id": ["AUID"]})", false, true},
        {R"({"message-type": "t", "message-params": {"a": "1"}, "get-account-type-from-id": 0,
             "get-account-type-from-name": {"key": "ACCT"}})", false, true},
    };
    for (const auto& c : cases) {
        // The same parsed settings feed both paths, so any difference in outcome comes from the
        // plan alone.
        Json settings = Json::parse(c.description);
        EventDescription event(settings, {}, {});
        const MessageParams& planned = event.params();
        MessageParams general = get_message_params(std::make_shared<const Json>(settings));
        // The general parameters must carry no plan. That makes them the reference that the
        // planned run is held to.
        ASSERT_EQ(general.plan(), nullptr);
        ASSERT_EQ(planned.plan() != nullptr, c.planned) << c.description;
        if (c.planned) {
            // serves is asked only when a plan exists, because plan() is null otherwise.
            EXPECT_EQ(planned.plan()->serves(Generation::Py2), c.serves_py2) << c.description;
        }
        for (Generation g : {Generation::Py3, Generation::Py2}) {
            // The generation is a global setting and is left at Py2 after the last round; TearDown
            // restores it.
            set_generation(g);
            for (auto mode : {FakeDatabase::Admins, FakeDatabase::NoAdmins, FakeDatabase::Broken}) {
                db_.mode = mode;
                // The general run goes first. Each run reseeds the 970001 entries, so a deletion
                // made by the first run cannot change what the second run reads.
                Outcome expected = run(general), got = run(planned);
                // The mode is printed as its enum number (Admins 0, NoAdmins 1, Broken 2) to say
                // which round failed.
                std::string where = std::string(c.description) + (g == Generation::Py2 ? " (2.7)" : " (3)") +
                                    " database mode " + std::to_string(mode);
                EXPECT_EQ(got.writes, expected.writes) << where;
                EXPECT_EQ(got.error, expected.error) << where;
                EXPECT_EQ(got.printed, expected.printed) << where;
            }
        }
    }
}

// For a plain catalogue event, checks that a plan is built, that it serves Py3 and has pairs, and
// that it writes in the expected order. Then it checks that replacing the main parameters drops
// the plan.
TEST_F(PreparationPlanTest, ThePlanRunsForCatalogueEventsAndLeavesWithAChangedField) {
    Json settings = Json::parse(R"({"message-type": "audit", "message-syslog-facility": "authpriv",
        "message-params": {"message_id": "x"}, "extend-message-params": {"copy": {"key": "A"}},
        "get-username-from-id": {"key": "AUID"}})");
    EventDescription event(settings, {}, {});
    const PreparationPlan* plan = event.params().plan();
    ASSERT_NE(plan, nullptr);
    EXPECT_TRUE(plan->serves(Generation::Py3));
    EXPECT_TRUE(plan->has_pairs());

    Outcome out = run(event.params());
    // The expected order is the constant pair, the proctitle with its tab shown as a space, the
    // copied value, the priority, the identifier, and last the user name that the seeded table
    // gives for AUID 970001.
    std::vector<std::string> expected = {"MSG.zorva-audit.message_id=x",
                                         ".auditd.proctitle=sshd: alice",
                                         "MSG.zorva-audit.copy=a-value",
                                         "pri=85",
                                         "MSG.zorva-audit.unique_id=<id>",
                                         "MSG.zorva-audit.user=deleted-user"};
    EXPECT_EQ(out.writes, expected);
    EXPECT_EQ(out.error, "none");

    // Parameters changed after reading no longer match the plan.
    MessageParams changed = event.params();
    changed.set(MessageParams::Main, std::make_shared<const Json>(Json::parse(R"({"other": "y"})")));
    EXPECT_EQ(changed.plan(), nullptr);
    // The new main pair comes first, so the changed parameters run through the general path with
    // their new content.
    EXPECT_EQ(run(changed).writes.front(), "MSG.zorva-audit.other=y");
}
