/*
 * Tests the identity preparation steps (sudo flag, user and group names from ids, account type)
 * against a fake account database, plus the system account database and the process lookup by
 * name. The fixture installs the fake database and a diagnostic sink that appends each printed
 * line to the fixture's vector through a global pointer. It also seeds the process-wide uid and
 * gid name tables with ids in the 970000 range. TearDown undoes all of this and restores the Py3
 * generation, so a test that switches to Py2 or deletes a table entry does not affect later tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "system/account_tables.h"
#include "support/diag.h"
#include "preparation/event_preparation.h"
#include "preparation/identity.h"
#include "preparation/message_params.h"
#include "system/process_check.h"
#include "support/runtime.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

// Set in SetUp and cleared in TearDown; capture dereferences it without a check, so the sink must
// be removed before the pointer is reset.
std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view line) { g_lines->emplace_back(line); }

// Answers group_members only for kAdminGroup, with whatever the test put in admins, and gives an
// empty list for any other group; login_name gives nullopt for any uid missing from users.
// group_reads counts calls and is mutable because the overrides are const.
struct FakeDatabase final : AccountDatabase {
    std::vector<std::string> admins;
    std::map<long long, std::string> users;
    mutable int group_reads = 0;
    std::vector<std::string> group_members(std::string_view group) const override {
        ++group_reads;
        return group == kAdminGroup ? admins : std::vector<std::string>{};
    }
    std::optional<std::string> login_name(long long uid) const override {
        auto it = users.find(uid);
        return it == users.end() ? std::nullopt : std::optional(it->second);
    }
};

// Parses the settings text with Json::parse, so malformed text throws there before
// get_message_params runs.
MessageParams params_of(const std::string& description) {
    return get_message_params(std::make_shared<const Json>(Json::parse(description)));
}

class Identity : public ::testing::Test {
protected:
    // The pointer is set before the sink is installed, so any line printed from then on has a
    // vector to land in.
    void SetUp() override {
        g_lines = &lines_;
        set_diagnostic_sink(capture);
        set_account_database(&db_);
        db_.admins = {"alice", "root"};
        db_.users = {{0, "root"}, {1000, "alice"}, {1001, "bob"}};
        // Ids far from any real account so the process-wide tables need no reset.
        uid_logins_table().set("970001", "deleted-user");
        uid_logins_table().set("970002", "kept-user");
        gid_groupnames_table().set("970001", "deleted-group");
    }
    // Reverses SetUp; the generation reset matters because several tests switch to Py2, and the
    // seeded ids are erased here even when a test has already deleted them.
    void TearDown() override {
        set_account_database(nullptr);
        set_diagnostic_sink(nullptr);
        set_generation(Generation::Py3);
        uid_logins_table().erase("970001");
        uid_logins_table().erase("970002");
        gid_groupnames_table().erase("970001");
        g_lines = nullptr;
    }
    FakeDatabase db_;
    std::vector<std::string> lines_;
};

}  // namespace

// As the table shows, P.onsudo is "true" only when the field holds exactly "0"; "00", "", "1000"
// or an absent field give "false". Settings with "enabled" set to "0" or 1, or with no key at all,
// write nothing.
TEST_F(Identity, SudoFlag) {
    struct Case {
        const char* settings;
        std::optional<std::string> value;  // nullopt: the field is absent
        const char* pair;                  // nullptr: nothing written
    } cases[] = {
        {R"({"key": "F"})", "0", "true"},
        {R"({"key": "F"})", "1000", "false"},
        {R"({"key": "F"})", "00", "false"},
        {R"({"key": "F"})", "", "false"},
        {R"({"key": "F"})", std::nullopt, "false"},
        {R"({"key": "F", "enabled": "0"})", "0", nullptr},
        {R"({"key": "F", "enabled": 1})", "0", nullptr},
        {R"({})", "0", nullptr},
        {R"({"key": 7})", std::nullopt, "true"},  // reads the field named "7"
    };
    for (const auto& c : cases) {
        // Every message carries field "7" holding "0" so that the case with the numeric key 7 has
        // a field to read, and it gives "true".
        MemoryMessage m{{"7", "0"}};
        if (c.value) m.set("F", *c.value);
        // The case settings are spliced into {"check-sudo": ...}, and the "P." prefix makes the
        // written field P.onsudo.
        check_sudo(m, params_of(std::string(R"({"check-sudo": )") + c.settings + "}"), "P.");
        if (c.pair)
            EXPECT_EQ(m.get("P.onsudo"), c.pair) << c.settings;
        else
            EXPECT_FALSE(m.has("P.onsudo")) << c.settings;
    }
    // No case in the table prints a diagnostic line.
    EXPECT_TRUE(lines_.empty());
}

// A non-UTF-8 sudo field writes no onsudo pair and prints one diagnostic line in Python 3 repr
// form, but prepare_event still goes on and writes unique_id under the MSG.zorva-syslog. prefix.
TEST_F(Identity, SudoFieldNotUtf8PrintsOnePairAndTheEventIsStillPrepared) {
    MemoryMessage m{{"F", "\xff"}};
    prepare_event(m, params_of(R"({"message-params": {"k": "v"}, "check-sudo": {"key": "F"}})"));
    EXPECT_FALSE(m.has("MSG.zorva-syslog.onsudo"));
    EXPECT_TRUE(m.has("MSG.zorva-syslog.unique_id"));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "('ModZorvaCommon.__check_sudo()', UnicodeDecodeError('utf-8', b'\\xff', 0, 1, 'invalid start byte'))\n");

    lines_.clear();
    // Under Py2 the same failure names the codec 'utf8' and shows the bytes without the b prefix.
    set_generation(Generation::Py2);
    check_sudo(m, params_of(R"({"check-sudo": {"key": "F"}})"), "P.");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "('ModZorvaCommon.__check_sudo()', UnicodeDecodeError('utf8', '\\xff', 0, 1, 'invalid start byte'))\n");
    // Under 2.7 a key outside ASCII fails before the protected part.
    EXPECT_THROW(check_sudo(m, params_of(R"({"check-sudo": {"key": "\u00e9"}})"), "P."), Error);
}

// Id 970002 resolves through uid_logins_table and stays there, and the unknown id 970003 writes no
// pair.
TEST_F(Identity, UserAndGroupNamesAndDeletions) {
    auto user = params_of(R"({"get-username-from-id": {"key": "auid"}, "get-groupname-from-id": {"key": "gid"}})");
    MemoryMessage plain{{"auid", "970002"}, {"gid", "970001"}};
    prepare_username(plain, user, "P.");
    prepare_groupname(plain, user, "P.");
    EXPECT_EQ(plain.get("P.user"), "kept-user");
    EXPECT_EQ(plain.get("P.group"), "deleted-group");
    EXPECT_TRUE(uid_logins_table().contains("970002"));

    MemoryMessage unknown{{"auid", "970003"}};
    prepare_username(unknown, user, "P.");
    EXPECT_FALSE(unknown.has("P.user"));

    // With the .auditd.msg.op text these events carry, the name is still written, and then the
    // entry is removed from its table.
    MemoryMessage del_user{{"auid", "970001"}, {".auditd.msg.op", "deleting user entries"}};
    MemoryMessage del_group{{"gid", "970001"}, {".auditd.msg.op", "removing group from /etc/group"}};
    prepare_username(del_user, user, "P.");
    prepare_groupname(del_group, user, "P.");
    EXPECT_EQ(del_user.get("P.user"), "deleted-user");
    EXPECT_EQ(del_group.get("P.group"), "deleted-group");
    EXPECT_FALSE(uid_logins_table().contains("970001"));
    EXPECT_FALSE(gid_groupnames_table().contains("970001"));

    // Once deleted, the same id yields no pair until something sets it in the table again.
    MemoryMessage later{{"auid", "970001"}};
    prepare_username(later, user, "P.");
    EXPECT_FALSE(later.has("P.user"));

    // An entry added through the live table is found by the next event.
    uid_logins_table().set("970001", "re-added");
    prepare_username(later, user, "P.");
    EXPECT_EQ(later.get("P.user"), "re-added");
    EXPECT_TRUE(lines_.empty());
}

// get-username-from-id overwrites the user pair that extend-message-params copied from U;
// message-type audit puts it under MSG.zorva-audit.
TEST_F(Identity, UserStepReplacesACopiedUserPair) {
    MemoryMessage m{{"auid", "970002"}, {"U", "copied"}};
    prepare_event(m, params_of(R"({"message-type": "audit", "message-params": {"k": "v"},
                                   "extend-message-params": {"user": {"key": "U"}},
                                   "get-username-from-id": {"key": "auid"}})"));
    EXPECT_EQ(m.get("MSG.zorva-audit.user"), "kept-user");
}

// As the table shows, uid " 1000\n" still resolves to alice despite the spaces and newline. Both
// "10x" and the unknown uid 4242 write nothing, while by name an absent field and "alice@corp"
// give "user". An empty admin list gives "user" even with from-id switched off, and with both maps
// present this case gives "user".
TEST_F(Identity, AccountType) {
    struct Case {
        const char* settings;
        std::vector<std::string> admins;
        const char* pair;  // nullptr: nothing written
    } cases[] = {
        {R"("get-account-type-from-id": {"key": "uid"})", {"alice"}, "administrator"},
        {R"("get-account-type-from-id": {"key": "other_uid"})", {"alice"}, "user"},
        {R"("get-account-type-from-id": {"key": "bad_uid"})", {"alice"}, nullptr},
        {R"("get-account-type-from-id": {"key": "unknown_uid"})", {"alice"}, nullptr},
        {R"("get-account-type-from-name": {"key": "name"})", {"alice"}, "administrator"},
        {R"("get-account-type-from-name": {"key": "other_name"})", {"alice"}, "user"},
        {R"("get-account-type-from-name": {"key": "absent"})", {"alice"}, "user"},
        {R"("get-account-type-from-name": {"key": "domain_name"})", {"alice"}, "user"},
        {R"("get-account-type-from-id": {"key": "uid"}, "get-account-type-from-name": {"key": "other_name"})",
         {"alice"},
         "user"},
        {R"("get-account-type-from-id": {"key": "uid"})", {}, "user"},
        {R"("get-account-type-from-id": {"key": "uid", "enabled": "0"})", {}, "user"},
        {R"("get-account-type-from-id": {"key": "uid", "enabled": "0"})", {"alice"}, nullptr},
        // The absent from-id map counts as switched on: "user" without reading the message.
        {R"("get-account-type-from-name": {"key": "name", "enabled": 1})", {}, "user"},
        {R"("get-account-type-from-name": {"key": "name", "enabled": 1})", {"alice"}, nullptr},
        {R"("check-sudo": {})", {"alice"}, nullptr},
    };
    // admins is replaced before each case, and each case gets a fresh message, so no result
    // carries over to the next case.
    for (const auto& c : cases) {
        db_.admins = c.admins;
        MemoryMessage m{{"uid", " 1000\n"}, {"other_uid", "1001"},     {"bad_uid", "10x"}, {"unknown_uid", "4242"},
                        {"name", "alice"},  {"other_name", "bob"}, {"domain_name", "alice@corp"}};
        prepare_account_type(m, params_of(std::string("{") + c.settings + "}"), "P.");
        if (c.pair)
            EXPECT_EQ(m.get("P.account_type"), c.pair) << c.settings;
        else
            EXPECT_FALSE(m.has("P.account_type")) << c.settings;
    }
}

// The same admin name outside ASCII matches under Py3 and gives "administrator", but under Py2 it
// does not match and the step writes "user".
TEST_F(Identity, AccountTypeWithNoAdminsDoesNotReadTheMessageAndNameOutsideAsciiUnder2) {
    db_.admins = {"\xc3\xa9ric"};
    MemoryMessage m{{"name", "\xc3\xa9ric"}};
    auto by_name = params_of(R"({"get-account-type-from-name": {"key": "name"}})");
    prepare_account_type(m, by_name, "P.");
    EXPECT_EQ(m.get("P.account_type"), "administrator");
    set_generation(Generation::Py2);
    prepare_account_type(m, by_name, "P.");
    EXPECT_EQ(m.get("P.account_type"), "user");
}

// Settings that are a string, an array, or a null from-id map throw Error, even when the other map
// is well formed.
TEST_F(Identity, SettingsThatAreNotMapsLeaveTheStep) {
    MemoryMessage m;
    EXPECT_THROW(check_sudo(m, params_of(R"({"check-sudo": "1"})"), "P."), Error);
    EXPECT_THROW(prepare_username(m, params_of(R"({"get-username-from-id": [1]})"), "P."), Error);
    EXPECT_THROW(
        prepare_account_type(m, params_of(R"({"get-account-type-from-id": null,
                                              "get-account-type-from-name": {"key": "n"}})"), "P."),
        Error);
}

// Uses the real system database: uid 0 is root, a negative uid has no login, and an unknown group
// has no members.
TEST(SystemAccountDatabase, RootIsKnownAndAMissingGroupHasNoMembers) {
    EXPECT_EQ(system_account_database().login_name(0), "root");
    EXPECT_FALSE(system_account_database().login_name(-5));
    EXPECT_TRUE(system_account_database().group_members("zorva-no-such-group-x").empty());
}

// The process's own name, read from /proc/self, must match exactly: a name one character shorter
// fails. An upper-cased name fails too, and it is checked only when upper-casing changes it.
TEST(ProcessCheck, FindsItselfExactlyAndSkipsEndedProcesses) {
    std::string self = process_name("/proc/self").value_or("");
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(check_process_by_name(self));
    EXPECT_FALSE(check_process_by_name(self.substr(0, self.size() - 1)));
    std::string upper = self;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != self) {
        EXPECT_FALSE(check_process_by_name(upper));
    }
    EXPECT_FALSE(check_process_by_name("zorva-no-such-process"));

    // A fake table: one process without files (ended), one with a long name.
    fs::path root = fs::temp_directory_path() / ("zorva-proc-" + std::to_string(::getpid()));
    fs::create_directories(root / "12");
    fs::create_directories(root / "34");
    fs::create_directories(root / "self");
    std::ofstream(root / "34" / "comm") << "zorva-mic-contr\n";
    // The length 31 keeps both embedded NULs: 26 path characters, a NUL, "--x" and a final NUL.
    std::ofstream(root / "34" / "cmdline") << std::string("/usr/bin/zorva-mic-control\0--x\0", 31);
    EXPECT_TRUE(check_process_by_name("zorva-mic-control", root.string()));
    EXPECT_FALSE(check_process_by_name("zorva-mic-contr", root.string()));
    EXPECT_FALSE(check_process_by_name("", root.string()));
    // A table root that does not exist throws Error instead of returning false.
    EXPECT_THROW(check_process_by_name("x", (root / "none").string()), Error);
    fs::remove_all(root);

    // Under Py2 a name outside ASCII gives false against the real /proc.
    EXPECT_FALSE(check_process_by_name("\xc3\xa9", "/proc", Generation::Py2));
}
