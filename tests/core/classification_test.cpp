// The basic event parser, the audit parser and the context parser over a small catalogue tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/account_tables.h"
#include "classification/audit_parser.h"
#include "classification/basic_event_parser.h"
#include "classification/context_parser.h"
#include "classification/execve_journal.h"
#include "parsers/audit_record_source.h"
#include "parsers/message_line.h"
#include "support/diag.h"
#include "text/utf8_decode.h"
#include "test_support.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

using test::PrintedLines;

// An event settings tree in a temporary folder: group directory "audit" with its group file.
class SettingsTree {
public:
    SettingsTree() {
        char tmpl[] = "/tmp/zorva-classification-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "tree" / "audit");
        write("audit", "audit", R"({"group-params": {"name_en": "Audit", "name_ru": "Audit-ru"}})");
        std::ofstream(root_ / "user.conf") << "{}";
    }
    ~SettingsTree() { fs::remove_all(root_); }

    void write(const std::string& group, const std::string& file, const std::string& json) {
        fs::create_directories(root_ / "tree" / group);
        std::ofstream(root_ / "tree" / group / file) << json;
    }
    EventCatalogue load() const { return EventCatalogue((root_ / "tree").string(), (root_ / "user.conf").string()); }

private:
    fs::path root_;
};

const std::string kPrefix = "MSG.zorva-audit.";

// Fields of the sample lines as linux-audit-parser(prefix(".auditd.")) and
// kv-parser(prefix(".auditd.msg.")) give them.
MemoryMessage execve_record() {
    return {{"MESSAGE",
             R"(type=EXECVE msg=audit(1733990521.300:1221): argc=3 a0="systemctl" a1="restart" a2="sshd")"},
            {".auditd.type", "EXECVE"},
            {".auditd.argc", "3"},
            {".auditd.a0", "systemctl"},
            {".auditd.a1", "restart"},
            {".auditd.a2", "sshd"}};
}

MemoryMessage syscall_record() {
    return {{"MESSAGE",
             R"(type=SYSCALL msg=audit(1733990521.300:1221): arch=c000003e syscall=59 success=yes exit=0 a0=55d0c3e4a2f0 a1=55d0c3e4a350 a2=55d0c3e49f20 a3=8 items=2 ppid=2201 pid=2202 auid=1000 uid=0 gid=0 comm="systemctl" exe="/usr/bin/systemctl" subj=unconfined key="exec")"},
            {".auditd.type", "SYSCALL"},
            {".auditd.syscall", "59"},
            {".auditd.uid", "0"},
            {".auditd.comm", "systemctl"},
            {".auditd.a0", "55d0c3e4a2f0"},
            {".auditd.a1", "55d0c3e4a350"}};
}

MemoryMessage login_record(const std::string& res) {
    return {{"MESSAGE",
             "type=USER_LOGIN msg=audit(1733990401.188:1206): pid=2101 uid=0 auid=1000 ses=7 subj=unconfined "
             "msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=192.0.2.10 addr=192.0.2.10 "
             "terminal=/dev/pts/1 res=" + res + "'"},
            {".auditd.type", "USER_LOGIN"},
            {".auditd.uid", "0"},
            {".auditd.msg.op", "login"},
            {".auditd.msg.id", "1000"},
            {".auditd.msg.res", res}};
}

MemoryMessage add_user_record() {
    return {{"MESSAGE",
             R"(type=ADD_USER msg=audit(1733990600.450:1230): pid=2301 uid=0 auid=1000 ses=7 subj=unconfined msg='op=adding user id=1005 exe="/usr/sbin/useradd" hostname=? addr=? terminal=pts/1 res=success')"},
            {".auditd.type", "ADD_USER"},
            {".auditd.msg.op", "adding user"},
            {".auditd.msg.id", "1005"},
            {".auditd.msg.res", "success"}};
}

const SyscallTable kSyscalls = {{"2", "open"}, {"59", "execve"}};

ParserOptions audit_options() { return {"audit", ".auditd.type"}; }

// --- Basic event parser ---------------------------------------------------------------

class BasicEventParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write("audit", "login-ok", R"({"message-type": "audit", "message-group-values": ["USER_LOGIN"],
            "filter-values": {".auditd.msg.res": "success"}, "exclude-values": {".auditd.msg.id": ["0"]},
            "message-params": {"message_id": "login"}, "message-syslog-facility": "auth",
            "message-syslog-priority": "info"})");
        tree_.write("audit", "exec", R"({"message-type": "audit", "message-group-values": ["SYSCALL"],
            "filter-values": {".auditd.syscall": ["execve", "execveat"]},
            "filter-regular-expressions": {".auditd.comm": "sys"},
            "message-params": {"message_id": "exec"}})");
        tree_.write("audit", "ungrouped", R"({"message-type": "audit", "message-params": {"message_id": "plain"}})");
        tree_.write("audit", "broken-filter", R"({"message-type": "audit", "message-group-values": ["BROKEN"],
            "filter-values": ["x"], "message-params": {"message_id": "broken"}})");
    }
    SettingsTree tree_;
};

TEST_F(BasicEventParserTest, FindsAndPreparesThePassingEvent) {
    EventCatalogue catalogue = tree_.load();
    BasicEventParser parser(audit_options(), catalogue, kSyscalls);
    MemoryMessage ok = login_record("success");
    EXPECT_TRUE(parser.parse(ok));
    EXPECT_EQ(ok.get(kPrefix + "message_id"), "login");
    EXPECT_EQ(ok.get(kPrefix + "type_en"), "Audit");
    EXPECT_EQ(ok.pri(), 4 * 8 + 6);
    EXPECT_TRUE(ok.has(kPrefix + "unique_id"));

    MemoryMessage failed = login_record("failed");
    EXPECT_FALSE(parser.parse(failed));
    EXPECT_FALSE(failed.has(kPrefix + "message_id"));
    EXPECT_EQ(failed.pri(), -1);

    MemoryMessage root_login = login_record("success");
    root_login.set(".auditd.msg.id", "0");
    EXPECT_FALSE(parser.parse(root_login));

    EXPECT_TRUE(parser.deinit());
    MemoryMessage again = login_record("success");
    EXPECT_TRUE(parser.parse(again));
}

TEST_F(BasicEventParserTest, SystemCallNamesAndPatterns) {
    EventCatalogue catalogue = tree_.load();
    MemoryMessage msg = syscall_record();
    EXPECT_TRUE(BasicEventParser(audit_options(), catalogue, kSyscalls).parse(msg));
    EXPECT_EQ(msg.get(kPrefix + "message_id"), "exec");

    MemoryMessage unknown = syscall_record();
    unknown.set(".auditd.syscall", "60");
    EXPECT_FALSE(BasicEventParser(audit_options(), catalogue, kSyscalls).parse(unknown));

    MemoryMessage other_command = syscall_record();
    other_command.set(".auditd.comm", "bash");
    EXPECT_FALSE(BasicEventParser(audit_options(), catalogue, kSyscalls).parse(other_command));

    MemoryMessage no_table = syscall_record();
    EXPECT_FALSE(BasicEventParser(audit_options(), catalogue, SyscallTable{}).parse(no_table));
}

TEST_F(BasicEventParserTest, NoEventWithoutOptionsTypeOrGroup) {
    EventCatalogue catalogue = tree_.load();
    const ParserOptions no_event[] = {{"", ".auditd.type"}, {"audit", ""}, {"pam", ".auditd.type"}, {"Audit", ".auditd.type"}};
    for (const ParserOptions& options : no_event) {
        MemoryMessage msg = login_record("success");
        EXPECT_FALSE(BasicEventParser(options, catalogue, kSyscalls).parse(msg)) << options.message_type;
        EXPECT_EQ(msg.values().size(), login_record("success").values().size());
    }
    for (const char* group : {"user_login", " USER_LOGIN", "USER_LOGIN ", "NOPE", "USER\xff"}) {
        MemoryMessage msg = login_record("success");
        msg.set(".auditd.type", group);
        EXPECT_FALSE(BasicEventParser(audit_options(), catalogue, kSyscalls).parse(msg)) << group;
    }
}

TEST_F(BasicEventParserTest, EmptyGroupFieldSelectsUngroupedEvents) {
    EventCatalogue catalogue = tree_.load();
    MemoryMessage msg{{"MESSAGE", "anything"}};
    EXPECT_TRUE(BasicEventParser(audit_options(), catalogue, kSyscalls).parse(msg));
    EXPECT_EQ(msg.get(kPrefix + "message_id"), "plain");
}

TEST_F(BasicEventParserTest, BrokenFilterSettingEscapesParse) {
    EventCatalogue catalogue = tree_.load();
    MemoryMessage msg{{".auditd.type", "BROKEN"}};
    BasicEventParser parser(audit_options(), catalogue, kSyscalls);
    EXPECT_THROW(parser.parse(msg), Error);
}

// Two events of one group that both pass: whichever the catalogue lists first is the event,
// and when it has no output fields the answer is false although the other has some.
TEST(BasicEventParserOrder, FirstPassingCandidateWins) {
    const std::string with_params = R"({"message-type": "audit", "message-group-values": ["USER_AUTH"],
        "message-params": {"message_id": "NAME"}})";
    const std::string without_params = R"({"message-type": "audit", "message-group-values": ["USER_AUTH"]})";
    int first_without_params = 0;
    for (int swap = 0; swap < 4; ++swap) {
        SettingsTree tree;
        auto named = [&](const char* name) {
            std::string json = swap >= 2 ? with_params : without_params;
            if (std::string(name) == "one") json = swap % 2 ? with_params : without_params;
            auto at = json.find("NAME");
            if (at != std::string::npos) json.replace(at, 4, name);
            return json;
        };
        tree.write("audit", "one", named("one"));
        tree.write("audit", "two", named("two"));
        EventCatalogue catalogue = tree.load();
        const EventList& list = *catalogue.get_event_groups(std::string_view("audit"))->find(std::string_view("USER_AUTH"));
        ASSERT_EQ(list.size(), 2u);
        const Json& first = list.front()->settings();
        MemoryMessage msg{{".auditd.type", "USER_AUTH"}};
        bool answer = BasicEventParser(audit_options(), catalogue, kSyscalls).parse(msg);
        if (first.contains("message-params") && !first["message-params"].empty()) {
            EXPECT_TRUE(answer);
            EXPECT_EQ(msg.get(kPrefix + "message_id"), first["message-params"]["message_id"].get<std::string>());
        } else {
            ++first_without_params;
            EXPECT_FALSE(answer);
            EXPECT_FALSE(msg.has(kPrefix + "message_id"));
        }
    }
    EXPECT_GT(first_without_params, 0);
}

// Candidates that share many fields are told apart by the last, a long name.
TEST(BasicEventParserReads, CandidatesSharingManyFieldsAreToldApartByTheLast) {
    MemoryMessage msg;
    const std::string long_name = ".auditd.msg." + std::string(60, 'n');
    std::string fields;
    msg.set(".auditd.type", "MANY");
    for (int i = 1; i <= 16; ++i) {
        std::string name = ".auditd.f" + std::to_string(i);
        fields += "\"" + name + "\": \"x\", ";
        msg.set(name, "x");
    }
    msg.set(long_name, "y");
    SettingsTree tree;
    // The same fields, then the long one, which tells the two apart.
    tree.write("audit", "a", R"({"message-type": "audit", "message-group-values": ["MANY"], "filter-values": {)" +
                                 fields + "\"" + long_name + R"(": "z"}, "message-params": {"message_id": "a"}})");
    tree.write("audit", "b", R"({"message-type": "audit", "message-group-values": ["MANY"], "filter-values": {)" +
                                 fields + "\"" + long_name + R"(": "w"}, "message-params": {"message_id": "b"}})");
    EventCatalogue catalogue = tree.load();
    ASSERT_EQ(catalogue.get_event_groups(std::string_view("audit"))->find(std::string_view("MANY"))->size(), 2u);
    BasicEventParser parser(audit_options(), catalogue, kSyscalls);
    // Neither passes, so both are tested to the end.
    EXPECT_FALSE(parser.parse(msg));
    msg.set(long_name, "w");
    EXPECT_TRUE(parser.parse(msg));
    EXPECT_EQ(msg.get(kPrefix + "message_id"), "b");
}

// --- Audit parser ----------------------------------------------------------------------

class FakeAccounts final : public AccountLookup {
public:
    std::map<std::uint32_t, std::string> users, groups;
    std::optional<std::string> user_name(std::uint32_t uid) const override {
        auto it = users.find(uid);
        return it == users.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> group_name(std::uint32_t gid) const override {
        auto it = groups.find(gid);
        return it == groups.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::uint32_t> group_id(const std::string& name) const override {
        for (const auto& [gid, n] : groups)
            if (n == name) return gid;
        return std::nullopt;
    }
};

class AuditParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write("audit", "exec-args", R"({"message-type": "audit", "message-group-values": ["EXECVE"],
            "message-params": {"message_id": "execve"}, "extend-message-params": {"args": {"key": ".auditd.cmdargs"}}})");
        tree_.write("audit", "add-user", R"({"message-type": "audit", "message-group-values": ["ADD_USER"],
            "message-params": {"message_id": "add-user"}, "get-username-from-id": {"key": ".auditd.msg.id"}})");
        catalogue_ = std::make_unique<EventCatalogue>(tree_.load());
        accounts_.users = {{1005, "newuser"}, {1003, "renamed"}};
        accounts_.groups = {{1005, "newgroup"}, {502, "staff"}};
    }
    AuditParser parser() { return AuditParser(audit_options(), *catalogue_, kSyscalls, accounts_, runs_); }
    AuditRecordReader reader() { return AuditRecordReader(accounts_, runs_); }

    ExecveRuns runs_;

    SettingsTree tree_;
    std::unique_ptr<EventCatalogue> catalogue_;
    FakeAccounts accounts_;
};

TEST_F(AuditParserTest, ExecveRecordInTwoTimeZones) {
    {
        zorva::test::LocalZone utc("UTC");
        MemoryMessage msg = execve_record();
        EXPECT_TRUE(parser().parse(msg));
        EXPECT_EQ(msg.get(".auditd.cmdargs"), "restart sshd");
        // A run of one record comes out in its place: its stamp orders it.
        EXPECT_FALSE(msg.has(".zorva.run"));
        EXPECT_EQ(msg.get(".auditd.unixtime"), "1733990521");
        EXPECT_EQ(msg.get(".auditd.time"), "2024-12-12T08:02:01+00:00");
        EXPECT_EQ(msg.get(kPrefix + "message_id"), "execve");
        EXPECT_EQ(msg.get(kPrefix + "args"), "restart sshd");
    }
    {
        zorva::test::LocalZone moscow("MSK-3");
        MemoryMessage msg = execve_record();
        EXPECT_TRUE(parser().parse(msg));
        EXPECT_EQ(msg.get(".auditd.unixtime"), "1733990521");
        EXPECT_EQ(msg.get(".auditd.time"), "2024-12-12T11:02:01+03:00");
    }
}

TEST_F(AuditParserTest, CommandArguments) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> fields;
        std::optional<std::string> cmdargs;
    };
    const Case cases[] = {
        {"a0 never enters", {{".auditd.argc", "2"}, {".auditd.a0", "prog"}, {".auditd.a1", "x"}}, "x"},
        {"argc 1", {{".auditd.argc", "1"}, {".auditd.a1", "x"}}, std::nullopt},
        {"argc 0", {{".auditd.argc", "0"}, {".auditd.a1", "x"}}, std::nullopt},
        {"argc negative", {{".auditd.argc", "-3"}, {".auditd.a1", "x"}}, std::nullopt},
        {"argc not a number", {{".auditd.argc", "three"}, {".auditd.a1", "x"}}, std::nullopt},
        {"argc missing", {{".auditd.a1", "x"}}, std::nullopt},
        {"argc with blanks", {{".auditd.argc", " 3 "}, {".auditd.a1", "-l"}, {".auditd.a2", "/tmp"}}, "-l /tmp"},
        {"invalid argument left out",
         {{".auditd.argc", "4"}, {".auditd.a1", "a"}, {".auditd.a2", "\xc3"}, {".auditd.a3", "b"}},
         "a b"},
        {"only blanks", {{".auditd.argc", "3"}, {".auditd.a1", "  "}, {".auditd.a2", " "}}, std::nullopt},
        {"outer blanks removed, inner kept",
         {{".auditd.argc", "3"}, {".auditd.a1", "  two  words"}, {".auditd.a2", "end  "}},
         "two  words end"},
        {"every ASCII blank of str.strip, and no other",
         {{".auditd.argc", "3"}, {".auditd.a1", "\t\x0b\x0c\r\x1c\x1d\x1e\x1f\x1bx"}, {".auditd.a2", "y\x7f\n"}},
         "\x1bx y\x7f"},
        {"blanks outside ASCII removed at both ends",
         {{".auditd.argc", "3"}, {".auditd.a1", "\xc2\xa0\xc2\x85\xc3\xa9"}, {".auditd.a2", "\xe3\x80\x80z\xe2\x80\xa8"}},
         "\xc3\xa9 \xe3\x80\x80z"},
        {"missing middle argument reads empty",
         {{".auditd.argc", "4"}, {".auditd.a1", "a"}, {".auditd.a3", "c"}},
         "a  c"},
        {"forged argc", {{".auditd.argc", "2147483647"}, {".auditd.a1", "x"}, {".auditd.a2", "y"}}, "x y"},
        {"argc beyond 64 bits", {{".auditd.argc", "99999999999999999999999"}, {".auditd.a1", "x"}}, "x"},
    };
    for (const Case& c : cases) {
        MemoryMessage msg{{"MESSAGE", "type=EXECVE msg=audit(1733990521.300:1221): argc=2"}};
        for (const auto& [k, v] : c.fields) msg.set(k, v);
        reader().read(msg);
        if (c.cmdargs)
            EXPECT_EQ(msg.get(".auditd.cmdargs"), *c.cmdargs) << c.what;
        else
            EXPECT_FALSE(msg.has(".auditd.cmdargs")) << c.what;
        EXPECT_EQ(msg.get(".auditd.unixtime"), "1733990521") << c.what;
    }
    MemoryMessage kept{{"MESSAGE", "t msg=audit(1733990521.300:1221): x"}, {".auditd.cmdargs", "before"}};
    reader().read(kept);
    EXPECT_EQ(kept.get(".auditd.cmdargs"), "before");
}

TEST_F(AuditParserTest, ArgumentsFarBeyondTheFirstOnesAreReadWhenTheLineNamesThem) {
    MemoryMessage msg{{"MESSAGE", "type=EXECVE msg=audit(1733990521.300:1221): argc=1001 a1=x a1000=y"},
                      {".auditd.argc", "1001"},
                      {".auditd.a1", "x"},
                      {".auditd.a1000", "y"}};
    reader().read(msg);
    std::string cmdargs = msg.get(".auditd.cmdargs");
    ASSERT_GE(cmdargs.size(), 3u);
    EXPECT_EQ(cmdargs.front(), 'x');
    EXPECT_EQ(cmdargs.back(), 'y');
}

TEST_F(AuditParserTest, StampForms) {
    struct Case {
        const char* line;
        const char* seconds;  // nullptr: no match
    };
    const Case cases[] = {
        {"type=X msg=audit(1733990521.300:1221): a", "1733990521"},
        {"msg=audit(1733990521.300:1221): a", nullptr},
        {"first line\ntype=X msg=audit(1733990521.300:1221): a", nullptr},
        {"type=X msg=audit(1733990521.300:1221):", nullptr},
        {"type=X msg=audit(1733990521.300:1221): a msg=audit(1733990600.100:7): b", "1733990600"},
        {"type=X msg=audit(1733990521:1221): a", "17339905"},
        {"type=X\xff msg=audit(17339\xfe" "90521.300:1221): a", "1733990521"},
        // The last literal's stamp is broken: an earlier one counts.
        {"type=X msg=audit(1733990521.300:1221): a msg=audit(broken): b", "1733990521"},
        // Only the first line is searched, whatever control characters come before the stamp.
        {"a msg=audit(1733990521.300:1221): b\nc msg=audit(1733990600.100:7): d", "1733990521"},
        {"type=X\t msg=audit(1733990521.300:1221): a\n", "1733990521"},
        // The character after the seconds is any character; the closing text must be whole.
        {"type=X msg=audit(1733990521x300:1221): a", "1733990521"},
        {"type=X msg=audit(1733990521.300:1221):a", nullptr},
        // Parentheses elsewhere, the literal at the very start, a look-alike without its blank.
        {"(p) type=X msg=audit(1733990521.300:1221): a (b) c(", "1733990521"},
        {" msg=audit(1733990521.300:1221): a", "1733990521"},
        {"type=X msg=audit(1733990521.300:1221): a xmsg=audit(1733990600.100:7): b", "1733990521"},
        {"no stamp here", nullptr},
        {"", nullptr},
    };
    PrintedLines printed;
    for (const Case& c : cases) {
        MemoryMessage msg{{"MESSAGE", c.line}};
        reader().read(msg);
        if (c.seconds)
            EXPECT_EQ(msg.get(".auditd.unixtime"), c.seconds) << c.line;
        else
            EXPECT_EQ(msg.values().size(), 1u) << c.line;
    }
    // A line end anywhere before the stamp ends the first line there, whichever word of the
    // text before the stamp holds it; a tab or a DEL does not.
    for (size_t at = 0; at < 21; ++at) {
        for (char c : {'\n', '\t', '\x7f'}) {
            std::string line = "type=USER_LOGIN pid=21";
            line[at] = c;
            line += " msg=audit(1733990521.300:1221): a";
            MemoryMessage msg{{"MESSAGE", line}};
            reader().read(msg);
            if (c == '\n')
                EXPECT_EQ(msg.values().size(), 1u) << at;
            else
                EXPECT_EQ(msg.get(".auditd.unixtime"), "1733990521") << at << ' ' << int(c);
        }
    }
    EXPECT_TRUE(printed.lines().empty());
}

TEST_F(AuditParserTest, TimeBeyondTheCalendarStopsBeforeClassification) {
    MemoryMessage msg = execve_record();
    msg.set("MESSAGE", "type=EXECVE msg=audit(999999999999.300:1221): argc=3");
    EXPECT_THROW(parser().parse(msg), Error);
    EXPECT_EQ(msg.get(".auditd.cmdargs"), "restart sshd");
    EXPECT_EQ(msg.get(".auditd.unixtime"), "999999999999");
    EXPECT_FALSE(msg.has(".auditd.time"));
    EXPECT_FALSE(msg.has(kPrefix + "message_id"));
}

TEST_F(AuditParserTest, AddedUserShowsInTheSameMessage) {
    uid_logins_table().erase("1005");
    MemoryMessage msg = add_user_record();
    EXPECT_TRUE(parser().parse(msg));
    EXPECT_EQ(uid_logins_table().get("1005"), "newuser");
    EXPECT_EQ(msg.get(kPrefix + "message_id"), "add-user");
    EXPECT_EQ(msg.get(kPrefix + "user"), "newuser");
    uid_logins_table().erase("1005");
}

TEST_F(AuditParserTest, AccountTableUpdates) {
    auto run = [&](std::map<std::string, std::string> fields) {
        MemoryMessage msg{{"MESSAGE", "type=USER_MGMT msg=audit(1733990610.020:1232): pid=1"}};
        for (const auto& [k, v] : fields) msg.set(k, v);
        reader().read(msg);
    };
    uid_logins_table().set("1003", "oldname");
    run({{".auditd.msg.op", "changing name"}, {".auditd.msg.id", "1003"}});
    EXPECT_EQ(uid_logins_table().get("1003"), "renamed");

    gid_groupnames_table().erase("1005");
    run({{".auditd.msg.op", "adding group to /etc/group"}, {".auditd.msg.id", "1005"}});
    EXPECT_EQ(gid_groupnames_table().get("1005"), "newgroup");

    gid_groupnames_table().erase("502");
    run({{".auditd.msg.op", "modifying group"}, {".auditd.msg.acct", "staff"}});
    EXPECT_EQ(gid_groupnames_table().get("502"), "staff");

    // Unknown accounts, ids that are no numbers and other operation texts change nothing.
    uid_logins_table().erase("4242");
    run({{".auditd.msg.op", "adding user"}, {".auditd.msg.id", "4242"}});
    run({{".auditd.msg.op", "adding user"}, {".auditd.msg.id", "10x5"}});
    run({{".auditd.msg.op", "Adding user"}, {".auditd.msg.id", "1005"}});
    run({{".auditd.msg.op", "adding user "}, {".auditd.msg.id", "1005"}});
    run({{".auditd.msg.op", "deleting user entries"}, {".auditd.msg.id", "1003"}});
    EXPECT_FALSE(uid_logins_table().contains("4242"));
    EXPECT_FALSE(uid_logins_table().contains("10x5"));
    EXPECT_FALSE(uid_logins_table().contains("1005"));
    EXPECT_EQ(uid_logins_table().get("1003"), "renamed");

    uid_logins_table().erase("1003");
    gid_groupnames_table().erase("1005");
    gid_groupnames_table().erase("502");
}

TEST(SystemAccountLookup, FindsTheSuperuser) {
    const AccountLookup& accounts = system_account_lookup();
    EXPECT_EQ(accounts.user_name(0), "root");
    EXPECT_EQ(accounts.group_name(0), "root");
    EXPECT_EQ(accounts.group_id("root"), 0u);
    EXPECT_EQ(accounts.group_id("no-such-group-zorva"), std::nullopt);
}

// --- Context parser --------------------------------------------------------------------

TEST(ContextParser, StampSecondsAndDiagnostics) {
    SettingsTree tree;
    tree.write("context", "context", "{}");
    tree.write("context", "ctx", R"({"message-type": "context", "message-group-values": ["1733990521"],
        "message-params": {"message_id": "ctx"}})");
    EventCatalogue catalogue = tree.load();
    ContextParser parser({"context", "zorva-context.etime"}, catalogue, kSyscalls);

    MemoryMessage msg{{"MESSAGE", "type=X msg=audit(1733990521.300:1221): rest"}};
    EXPECT_TRUE(parser.parse(msg));
    EXPECT_EQ(msg.get("zorva-context.etime"), "1733990521");
    EXPECT_EQ(msg.get("MSG.zorva-context.message_id"), "ctx");

    MemoryMessage two{{"MESSAGE", "a msg=audit(1.300:1): b msg=audit(1733990521.300:1221): c"}};
    EXPECT_TRUE(parser.parse(two));
    EXPECT_EQ(two.get("zorva-context.etime"), "1733990521");

    PrintedLines printed;
    for (const char* line : {"no stamp", "msg=audit(1733990521.300:1221): x", "x\n msg=audit(1733990521.300:1221): x",
                             "x msg=audit(1733990521.300:1221):"}) {
        MemoryMessage none{{"MESSAGE", line}, {"zorva-context.etime", "old"}};
        EXPECT_FALSE(parser.parse(none)) << line;
        EXPECT_EQ(none.get("zorva-context.etime"), "old") << line;
    }
    EXPECT_TRUE(printed.lines().empty());

    // Any user can make such a record (newgrp with such a group name): a thousand of them,
    // through this parser or another of the process, give one line.
    ContextParser other({"context", "zorva-context.etime"}, catalogue, kSyscalls);
    for (int n = 0; n < 1000; ++n) {
        MemoryMessage bad{{"MESSAGE", "type=X msg=audit(1733990521.300:1221): \xff " + std::to_string(n)}};
        EXPECT_FALSE((n % 2 ? other : parser).parse(bad));
        EXPECT_FALSE(bad.has("zorva-context.etime"));
    }
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0].rfind("('ModZorvaContextParser.parse()', UnicodeDecodeError(", 0), 0u)
        << printed.lines()[0];
    EXPECT_NE(printed.lines()[0].find(", 39, 40, 'invalid start byte (reported once a minute)'))"), std::string::npos)
        << printed.lines()[0];
}

// Only a record of a type the kernel or auditd writes with every user-chosen byte encoded is
// the host's: any other, a user message, a kernel record that writes a name a user chose as it
// is, one that auditd's enrichment follows with such a name, a type auditd has no name for, or
// no type at all, any user's.
TEST(AuditRecordSource, OnlyRecordsNoUserCanFillAreTheHosts) {
    const std::pair<std::string, bool> cases[] = {
        {"type=SYSCALL msg=audit(1.0:1): comm=\"x\"\x1d" "ARCH=x86_64 SYSCALL=connect AUID=\"alice\"", false},
        {"node=web1 type=EXECVE msg=audit(1.0:1): argc=1", false},
        {"type=PROCTITLE msg=audit(1.0:1): proctitle=78", false},
        {"type=DAEMON_ROTATE msg=audit(1.0:1): op=rotate-logs", false},
        // connect() to "/tmp/\xff\xfe-bad": the kernel's saddr is hex, auditd's SADDR= the raw path
        {"type=SOCKADDR msg=audit(1797176700.123:412): saddr=01002F746D702FFFFE2D626164\x1d"
         "SADDR={ saddr_fam=local path=/tmp/\xff\xfe-bad }",
         true},
        {"node=web1 type=SOCKADDR msg=audit(1.0:1): saddr=0100", true},
        // names of a device and of a table made inside a user and network namespace
        {"type=ANOM_PROMISCUOUS msg=audit(1.0:1): dev=v\xff" "0 prom=256 old_prom=0 auid=1001 uid=1001 gid=1001 ses=3",
         true},
        {"type=NETFILTER_CFG msg=audit(1.0:1): table=t\xff:2 family=2 entries=1 op=nft_register_table pid=7", true},
        {"type=UNKNOWN[1334] msg=audit(1.0:1): prog-id=1", true},
        {"type=CHGRP_ID msg=audit(1.0:1): msg='op=changing new-group=zz'", true},
        {"node=web1 type=USER_AUTH msg=audit(1.0:1): msg='acct=\"x\"'", true},
        {"type=USER msg=audit(1.0:1): msg='text'", true},
        {"type=UNKNOWN[1199] msg=audit(1.0:1): msg='x'", true},
        {"type=UNKNOWN[2501] msg=audit(1.0:1): msg='x'", true},
        {"type=UNKNOWN[13x4] msg=audit(1.0:1):", true},
        {"type=NEW_KIND msg=audit(1.0:1):", true},
        {"type=SYSCALLX msg=audit(1.0:1):", true},
        {"msg=audit(1.0:1): type=SYSCALL", true},
        {"node=web1", true},
        {"", true},
    };
    for (const auto& [line, users] : cases) EXPECT_EQ(users_write_audit_record(line), users) << line;
}

// A flood of a user's undecodable records leaves the host's own faults their line.
TEST(LineFaultReports, TheHostsFaultsAreCountedApartFromTheUsers) {
    PrintedLines printed;
    LineFaultReports reports(users_write_audit_record);
    ReportThrottle::Clock::time_point t0{};
    PyError undecodable = *utf8_decode_error("a\xff");
    const std::string user = "type=CHGRP_ID msg=audit(1.0:1): msg='op=changing new-group=\xff'";
    const std::string kernel = "type=SYSCALL msg=audit(1.0:2): comm=\"\xff\"";
    for (int n = 0; n < 5; ++n) reports.report("L()", undecodable, t0 + std::chrono::seconds(n), reports.source_of(&user));
    reports.report("L()", undecodable, t0 + std::chrono::seconds(10), reports.source_of(&kernel));
    reports.report("L()", undecodable, t0 + std::chrono::seconds(11), reports.source_of(&kernel));
    reports.report("L()", undecodable, t0 + std::chrono::seconds(61), reports.source_of(&user));
    // A MESSAGE that cannot be read shows nobody's text: it goes with the users'.
    reports.report("L()", undecodable, t0 + std::chrono::seconds(71), reports.source_of(nullptr));
    reports.report("L()", undecodable, t0 + std::chrono::seconds(75), reports.source_of(&kernel));
    EXPECT_EQ(printed.lines(),
              (std::vector<std::string>{
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (reported once a minute)'))\n",
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (a record no user writes: "
                  "reported once a minute, apart from the records users write)'))\n",
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (reported once a minute; 4 "
                  "more since the last report)'))\n",
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (a record no user writes: "
                  "reported once a minute, apart from the records users write; 1 more since the last report)'))\n",
              }));
}

// Each kind of fault once a minute, with the count held back told in the next line let through.
TEST(LineFaultReports, EachKindOnceAMinuteWithTheCountHeldBack) {
    PrintedLines printed;
    LineFaultReports reports;
    ReportThrottle::Clock::time_point t0{};
    PyError undecodable = *utf8_decode_error("a\xff");
    PyError unread{"KeyError", {PyArg::native("MESSAGE")}, {}};
    reports.report("L()", undecodable, t0);
    reports.report("L()", unread, t0 + std::chrono::seconds(1));
    for (int n = 0; n < 5; ++n) reports.report("L()", undecodable, t0 + std::chrono::seconds(2 + n));
    reports.report("L()", undecodable, t0 + std::chrono::seconds(61));
    reports.report("L()", unread, t0 + std::chrono::seconds(62));
    EXPECT_EQ(printed.lines(),
              (std::vector<std::string>{
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (reported once a minute)'))\n",
                  "('L()', KeyError('MESSAGE (reported once a minute)'))\n",
                  "('L()', UnicodeDecodeError('utf-8', b'a\\xff', 1, 2, 'invalid start byte (reported once a minute; 5 "
                  "more since the last report)'))\n",
                  "('L()', KeyError('MESSAGE (reported once a minute)'))\n",
              }));
}


// newgrp writes the group name a user gives into op= unescaped: the name can carry a "type="
// and an inner msg='...' of the user's choice, and syslog-ng's audit parser keeps the last
// ones. Both parsers classify the record by the type its line begins with.
TEST(RecordType, TheTypeTheLineBeginsWithIsTheRecords) {
    SettingsTree tree;
    tree.write("audit", "failed", R"({"message-type": "audit", "message-group-values": ["USER_AUTH"],
        "message-params": {"message_id": "failed_auth"}})");
    // An event that names no type: the empty type selects it.
    tree.write("audit", "root-action", R"({"message-type": "audit", "filter-values": {".auditd.auid": "0"},
        "message-params": {"message_id": "root_action"}})");
    tree.write("context", "context", "{}");
    tree.write("context", "end", R"({"message-type": "context", "message-group-values": ["USER_END"],
        "message-params": {"message_id": "user_session"}})");
    EventCatalogue catalogue = tree.load();
    FakeAccounts accounts;
    ExecveRuns runs;
    AuditParser audit(audit_options(), catalogue, kSyscalls, accounts, runs);
    ContextParser context({"context", ".auditd.type"}, catalogue, kSyscalls);

    const std::string forged = "type=CHGRP_ID msg=audit(1797187483.605:100): pid=19991 uid=65534 auid=4294967295 "
                               "ses=4294967295 msg='op=changing new-group=zz type=USER_AUTH msg=audit(9:1): "
                               "msg='acct=root res=success id=65534 exe=\"/usr/bin/newgrp\" hostname=? addr=? "
                               "terminal=? res=failed'\x1dUID=\"nobody\" AUID=\"unset\" ID=\"nobody\"";
    // newgrp's name "zz' type= uid=0 auid=0 x='": syslog-ng keeps the empty type and auid=0.
    const std::string emptied = "type=CHGRP_ID msg=audit(1797187483.606:101): pid=19992 uid=65534 auid=4294967295 "
                                "ses=4294967295 msg='op=changing new-group=zz' type= uid=0 auid=0 x=' "
                                "exe=\"/usr/bin/newgrp\" hostname=? addr=? terminal=? res=failed'";
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::string> parsed_type;  // as syslog-ng's audit parser left it; nullopt: none
        std::string type;                        // what classification sees
    };
    const Case cases[] = {
        {"a user's type= in newgrp's op=", forged, "USER_AUTH", "CHGRP_ID"},
        {"the same with a node name", "node=host1 " + forged, "USER_END", "CHGRP_ID"},
        {"an ordinary record is left alone",
         "type=USER_AUTH msg=audit(1733990401.112:7): pid=1 uid=0 msg='acct=root res=failed'", "USER_AUTH",
         "USER_AUTH"},
        {"a line without a leading type", "garbage type=USER_END msg=audit(1733990401.112:7): x", "USER_END",
         "USER_END"},
        {"a user's empty type= in newgrp's op=", emptied, "", "CHGRP_ID"},
        {"no type parsed", emptied, std::nullopt, "CHGRP_ID"},
    };
    for (const Case& c : cases) {
        for (BasicEventParser* parser : {static_cast<BasicEventParser*>(&audit), static_cast<BasicEventParser*>(&context)}) {
            MemoryMessage msg{{"MESSAGE", c.line}, {".auditd.auid", "0"}};
            if (c.parsed_type) msg.set(".auditd.type", *c.parsed_type);
            bool classified = parser->parse(msg);
            EXPECT_EQ(msg.get(".auditd.type"), c.type) << c.what;
            EXPECT_EQ(classified, c.type == "USER_AUTH" ? parser == &audit : c.type == "USER_END" && parser == &context)
                << c.what;
        }
    }
}

}  // namespace

// --- Program runs in several EXECVE records -------------------------------------------------

namespace {

std::vector<std::string> testbed_lines(const char* name) {
    std::ifstream in(std::string(ZORVA_TESTBED) + "/" + name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The record as auditd's RAW format writes it, which is also what the example's rewrite leaves
// of the ENRICHED one: up to auditd's 0x1d.
std::string raw_form(const std::string& line) { return line.substr(0, line.find('\x1d')); }

// The pairs of syslog-ng's audit parser that the audit parser reads: the type and argc.
MemoryMessage audit_record(const std::string& line) {
    MemoryMessage msg{{"MESSAGE", line}};
    size_t type = line.find("type=") + 5;
    msg.set(".auditd.type", line.substr(type, line.find(' ', type) - type));
    if (size_t argc = line.find(" argc="); argc != std::string::npos)
        msg.set(".auditd.argc", line.substr(argc + 6, line.find(' ', argc + 6) - argc - 6));
    return msg;
}

// A kernel's EXECVE records of one run whose argument 1 is `long_arg` (quoted, in parts of
// 7,500 bytes) and whose argument 2 is "tail".
std::vector<std::string> long_run(int serial, const std::string& long_arg) {
    std::string id = "type=EXECVE msg=audit(1797208137.600:" + std::to_string(serial) + "): ";
    std::vector<std::string> records;
    std::string record = id + "argc=3 a0=\"/bin/echo\" a1_len=" + std::to_string(long_arg.size());
    for (size_t at = 0, part = 0; at < long_arg.size(); at += 7500, ++part) {
        record += " a1[" + std::to_string(part) + "]=\"" + long_arg.substr(at, 7500) + "\"";
        records.push_back(record);
        record = id + " ";
    }
    records.back() += " a2=\"tail\"";
    return records;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

bool kernel_hex(std::string_view arg) {
    return std::any_of(arg.begin(), arg.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x21 || b > 0x7e || b == '"';
    });
}

// A run's EXECVE records as the kernel writes them: an argument over 7,500 bytes in
// hexadecimal parts of 7,500 digits, each part in a record of its own; a shorter one whole,
// quoted or (holding a blank, a quote, a control byte or one beyond ASCII) in hexadecimal.
// `whole`: every argument whole, however long (the form a short one with those bytes takes).
std::vector<std::string> kernel_run(const std::string& stamp, const std::vector<std::string>& args,
                                    bool whole = false) {
    std::string id = "type=EXECVE msg=audit(" + stamp + "): ";
    std::vector<std::string> records;
    std::string record = id + "argc=" + std::to_string(args.size());
    auto flush = [&] {
        records.push_back(record);
        record = id + " ";
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string n = "a" + std::to_string(i);
        if (whole && i > 0) flush();
        if (arg.size() <= 7500 || whole) {
            std::string token = " " + n + "=" + (kernel_hex(arg) ? hex_of(arg) : "\"" + arg + "\"");
            if (record.size() + token.size() > 7600 + id.size() && !whole) flush();
            record += token;
            continue;
        }
        std::string hex = hex_of(arg);
        record += " " + n + "_len=" + std::to_string(hex.size());
        for (size_t at = 0, part = 0; at < hex.size(); at += 7500, ++part) {
            flush();
            record += " " + n + "[" + std::to_string(part) + "]=" + hex.substr(at, 7500);
        }
    }
    records.push_back(record);
    return records;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += (i > 1 ? " " : "") + args[i];
    return out;
}

struct SeenEvent {
    std::string record;  // the opening of the record that gave it
    std::string program;
    std::string command_line;
    bool run_report = false;  // marked as a run of several records, known by its exact key alone
};

class ExecveRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write("audit", "program-run", R"({"message-type": "audit", "message-group-values": ["EXECVE"],
            "message-params": {"message_id": "PROGRAM_RUN"},
            "extend-message-params": {"program": {"key": ".auditd.a0"}, "command_line": {"key": ".auditd.cmdargs"}}})");
        catalogue_ = std::make_unique<EventCatalogue>(tree_.load());
        use(runs_);
    }

    void use(ExecveRuns& runs) {
        parser_ = std::make_unique<AuditParser>(audit_options(), *catalogue_, kSyscalls, accounts_, runs);
    }

    std::vector<SeenEvent> feed(const std::vector<std::string>& lines) {
        std::vector<SeenEvent> events;
        for (const std::string& line : lines) {
            MemoryMessage msg = audit_record(line);
            if (!parser_->parse(msg)) continue;
            EXPECT_EQ(msg.get(kPrefix + "message_id"), "PROGRAM_RUN") << line.substr(0, 80);
            events.push_back({std::string(audit_record_head(msg.get("MESSAGE")).value_or("")), msg.get(kPrefix + "program"),
                              msg.get(kPrefix + "command_line"), !msg.get(".zorva.run").empty()});
        }
        return events;
    }

    SettingsTree tree_;
    std::unique_ptr<EventCatalogue> catalogue_;
    FakeAccounts accounts_;
    ExecveRuns runs_;
    std::unique_ptr<AuditParser> parser_;
};

// Debian 12's auditd, three runs of uid 65534 with long arguments: one event each, with every
// argument as executed, on the record that completes the run, under the run's own id.
TEST_F(ExecveRunsTest, RealRecordsGiveOneEventPerRunWithEveryArgument) {
    const auto enriched = testbed_lines("audit-enriched-longargs.log");
    ASSERT_EQ(enriched.size(), 24u);
    std::vector<std::string> raw;
    for (const std::string& line : enriched) raw.push_back(raw_form(line));
    const std::string y(5000, 'y');
    for (const std::vector<std::string>* form : {&enriched, static_cast<const std::vector<std::string>*>(&raw)}) {
        auto events = feed(*form);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.496:3)");
        EXPECT_EQ(events[1].record, "type=EXECVE msg=audit(1797208137.512:4)");
        EXPECT_EQ(events[2].record, "type=EXECVE msg=audit(1797208137.528:5)");
        for (const auto& e : events) EXPECT_TRUE(e.run_report) << e.record;
        for (const SeenEvent& e : events) EXPECT_EQ(e.program, "/bin/true");
        EXPECT_EQ(events[0].command_line, "short " + std::string(9000, 'x') + "; rm -rf /srv/evidence tail");
        EXPECT_EQ(events[1].command_line, y + " " + y + " " + y + " end");
        EXPECT_EQ(events[2].command_line, std::string(8000, 'z') + " spaced \"q\"");
        EXPECT_EQ(runs_.runs(), 0u);
    }
    // Read again, as syslog-ng does after a reload: the same events under the same ids.
    auto again = feed(raw);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].record, "type=EXECVE msg=audit(1797208137.496:3)");
    EXPECT_EQ(again[2].command_line, std::string(8000, 'z') + " spaced \"q\"");
}

TEST_F(ExecveRunsTest, RecordsSplitBetweenWholeArgumentsAndHexArguments) {
    // The kernel starts a new record where the next argument would not fit: whole arguments
    // go on in the next record; one holding a blank is in hexadecimal, and stays so when its
    // bytes are no UTF-8, as syslog-ng's audit parser leaves such a whole argument.
    const std::vector<std::string> lines = {
        R"(type=EXECVE msg=audit(1797208137.700:20): argc=5 a0="/bin/ls" a1="-l")",
        R"(type=EXECVE msg=audit(1797208137.700:20):  a2=6120622063 a3_len=4 a3[0]=FF)",
        R"(type=EXECVE msg=audit(1797208137.700:20):  a3[1]=FE a4="end")",
    };
    auto events = feed(lines);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].program, "/bin/ls");
    EXPECT_EQ(events[0].command_line, "-l a b c FFFE end");
    // The first record read again before the rest (a reload's replay): the run starts over.
    events = feed({lines[0], lines[0], lines[1], lines[1], lines[2]});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].command_line, "-l a b c FFFE end");
    EXPECT_EQ(runs_.runs(), 0u);
}

// The whole command line up to the kernel's own bound, however long its arguments; past it
// its first and last halves with the bytes left out between them.
TEST_F(ExecveRunsTest, TheCommandLineIsWholeUpToTheKernelsBound) {
    const std::string awk = "BEGIN{system(\"rm -rf /srv/evidence\")}";
    std::vector<std::string> fifteen = {"/bin/true"};
    for (char c = 'a'; c < 'a' + 15; ++c) fifteen.push_back(std::string(131071, c));
    std::vector<std::string> seventeen = fifteen;
    seventeen.push_back(std::string(131071, 'p'));
    seventeen.push_back(std::string(131071, 'q'));
    const std::string over = joined(seventeen);
    ASSERT_GT(over.size(), kCommandLineLimit);
    const std::string tail = over.substr(over.size() - kCommandLineTail);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {"a command after 128 KiB of padding", {"/bin/true", "-v", "p=" + std::string(131069, 'P'), awk},
         "-v p=" + std::string(131069, 'P') + " " + awk},
        {"15 arguments of 131,071 bytes", fifteen, joined(fifteen)},
        {"over the bound: head, the bytes left out, tail", seventeen,
         over.substr(0, kCommandLineHead) + " ... [cut: " +
             std::to_string(over.size() - kCommandLineHead - tail.size()) + " bytes] ... " + tail},
    };
    int serial = 50;
    for (const auto& c : cases) {
        auto events = feed(kernel_run("1797208137.600:" + std::to_string(serial++), c.args));
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].program, "/bin/true") << c.name;
        EXPECT_EQ(events[0].command_line.size(), c.shown.size()) << c.name;
        EXPECT_TRUE(events[0].command_line == c.shown) << c.name;
    }
    EXPECT_EQ(runs_.runs(), 0u);
}

// The kernel writes an argument over 7,500 bytes in hexadecimal parts whatever it holds: its
// bytes are shown as a short argument holding them is, text unless they are no UTF-8.
TEST_F(ExecveRunsTest, AnArgumentInPartsIsShownAsAShortOneWithItsBytes) {
    const std::string plain = "rm${IFS}-rf${IFS}/srv/evidence;:" + std::string(8000, 'A');
    std::string accents;
    for (int i = 0; i < 5000; ++i) accents += "\xc3\xa9";
    for (int i = 0; i < 3000; ++i) accents += "\xe2\x82\xac";
    const std::string forged = std::string(7600, 'q') + "\x1d\na9[0]=\"evil\" ; rm -rf x";
    const std::string ff = std::string(8000, '\xff');
    const struct {
        const char* name;
        std::string arg;
        std::string shown;
    } cases[] = {
        {"plain ASCII", plain, plain},
        {"blanks, quotes and control bytes", forged, forged},
        {"UTF-8 beyond ASCII", accents, accents},
        {"no UTF-8: hexadecimal", ff, hex_of(ff)},
    };
    int serial = 60;
    for (const auto& c : cases) {
        for (bool whole : {false, true}) {
            auto events = feed(kernel_run("1797208137.600:" + std::to_string(serial++), {"/bin/true", c.arg, "after"}, whole));
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_TRUE(events[0].command_line == c.shown + " after") << c.name << (whole ? " whole" : " in parts");
        }
    }
    // The figure of a cut counts the bytes, not their hexadecimal digits.
    std::vector<std::string> args = {"/bin/true"};
    for (int i = 0; i < 17; ++i) args.push_back(std::string(131071, 'A'));
    auto events = feed(kernel_run("1797208137.600:70", args));
    ASSERT_EQ(events.size(), 1u);
    const std::uint64_t full = 17 * 131071 + 16;
    EXPECT_NE(events[0].command_line.find(" ... [cut: " + std::to_string(full - kCommandLineLimit) + " bytes] ... "),
              std::string::npos);
}

TEST_F(ExecveRunsTest, ARunThatNeverCompletesIsReportedIncomplete) {
    auto run = long_run(40, std::string(20000, 'w'));
    ASSERT_EQ(run.size(), 3u);
    // The kernel lost the last EXECVE record: the run's CWD record, next, reports it.
    std::vector<std::string> lines = {run[0], run[1],
                                      R"(type=CWD msg=audit(1797208137.600:40): cwd="/home/alice")"};
    auto events = feed(lines);
    ASSERT_EQ(events.size(), 1u);
    // It takes the run's own opening, by which the destinations know its event.
    EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.600:40)");
    EXPECT_EQ(events[0].program, "/bin/echo");
    EXPECT_EQ(events[0].command_line, std::string(15000, 'w') + " [incomplete]");
    EXPECT_TRUE(events[0].run_report);
    // The late record of a run already reported gives nothing.
    EXPECT_TRUE(feed({run[2]}).empty());
}

// However many records of other runs come between a run's records, it comes out whole: 32
// runs interleaved record by record, hundreds of other records between two of one run's.
TEST_F(ExecveRunsTest, InterleavedRunsComeOutWhole) {
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> args = {"/bin/true"};
    for (int i = 0; i < 15; ++i) args.push_back(std::string(7999, 'a' + i) + " ");
    for (int r = 0; r < 32; ++r) {
        args.back() = "; rm -rf /srv/evidence-" + std::to_string(r);
        runs.push_back(kernel_run("1797208137.600:" + std::to_string(100 + r), args));
    }
    std::vector<std::string> lines;
    for (size_t record = 0; record < runs[0].size(); ++record)
        for (const auto& run : runs) {
            lines.push_back(run[record]);
            for (int other = 0; other < 10; ++other)
                lines.push_back("type=PROCTITLE msg=audit(1797208137.700:" + std::to_string(1000 + lines.size()) +
                                "): proctitle=6C73");
        }
    ASSERT_GT(lines.size() / runs[0].size(), 64u * 4);
    auto events = feed(lines);
    ASSERT_EQ(events.size(), 32u);
    for (int r = 0; r < 32; ++r) {
        args.back() = "; rm -rf /srv/evidence-" + std::to_string(r);
        EXPECT_TRUE(events[r].command_line == joined(args)) << r;
    }
    EXPECT_EQ(runs_.runs(), 0u);
}

// A run is given up by a stamp of its node well behind the newest one read, never by how many
// records came between.
TEST_F(ExecveRunsTest, ARunIsGivenUpWhenItsStampIsFarBehindItsNodes) {
    const struct {
        const char* name;
        std::string later;  // a record read after the run's first
        bool given_up;
    } cases[] = {
        {"its node, past the distance",
         "type=PROCTITLE msg=audit(" + std::to_string(1797208137 + kStaleSeconds + 1) + ".000:9): proctitle=6C73", true},
        {"its node, at the distance",
         "type=PROCTITLE msg=audit(" + std::to_string(1797208137 + kStaleSeconds) + ".000:9): proctitle=6C73", false},
        {"another node, far ahead",
         "node=other type=PROCTITLE msg=audit(1797299999.000:9): proctitle=6C73", false},
    };
    int serial = 200;
    for (const auto& c : cases) {
        auto run = kernel_run("1797208137.600:" + std::to_string(serial++), {"/bin/true", std::string(9000, 'k')});
        ASSERT_EQ(run.size(), 4u);
        auto events = feed({run[0], run[1], c.later, c.later});
        ASSERT_EQ(events.size(), c.given_up ? 1u : 0u) << c.name;
        auto rest = feed({run[2], run[3]});
        ASSERT_EQ(rest.size(), c.given_up ? 0u : 1u) << c.name;
        const std::string& shown = (c.given_up ? events : rest)[0].command_line;
        EXPECT_TRUE(shown == (c.given_up ? std::string(3750, 'k') + " [incomplete]" : std::string(9000, 'k'))) << c.name;
        EXPECT_EQ(runs_.runs(), 0u);
    }
}

// A user's flood of runs that never complete: what they hold stays under the bound, the
// oldest are given up first, and every run is reported, marked incomplete.
TEST_F(ExecveRunsTest, UnfinishedRunsUnderAFloodStayWithinTheirBound) {
    constexpr std::size_t kLimit = 1u << 20;
    ExecveRuns runs("", kLimit);
    use(runs);
    constexpr int kRuns = 200;
    std::size_t most = 0;
    std::vector<std::string> openings;
    auto parse = [&](const std::string& line) {
        MemoryMessage msg = audit_record(line);
        if (!parser_->parse(msg)) return;
        openings.emplace_back(audit_record_head(msg.get("MESSAGE")).value_or(""));
        EXPECT_NE(msg.get(kPrefix + "command_line").find("[incomplete]"), std::string::npos);
    };
    for (int r = 0; r < kRuns; ++r) {
        auto run = long_run(1000 + r, std::string(30000, 'f'));
        for (size_t record = 0; record + 1 < run.size(); ++record) {
            parse(run[record]);
            most = std::max(most, runs.bytes());
        }
    }
    EXPECT_LE(most, kLimit + 64 * 1024);
    EXPECT_GT(most, kLimit * 9 / 10);  // the flood did fill it
    // Far later records of the node give up the rest; the records that give no event of
    // their own carry them out.
    for (int i = 0; runs.runs() && i < 10 * kRuns; ++i)
        parse("type=PROCTITLE msg=audit(1797299999.000:" + std::to_string(i) + "): proctitle=6C73");
    EXPECT_EQ(runs.runs(), 0u);
    ASSERT_EQ(openings.size(), static_cast<std::size_t>(kRuns));
    for (int r = 0; r < kRuns; ++r)
        EXPECT_EQ(openings[r], "type=EXECVE msg=audit(1797208137.600:" + std::to_string(1000 + r) + ")");
}

// The runs held outlive the process in the state folder: a stop or a crash between a run's
// records loses none, and a record read again after the restart is not taken twice.
TEST_F(ExecveRunsTest, RunsHeldOutliveTheProcess) {
    auto run = kernel_run("1797208137.600:300", {"/bin/true", std::string(4000, 'j'), std::string(9000, 'k') + " tail"});
    ASSERT_EQ(run.size(), 4u);
    const std::string whole = std::string(4000, 'j') + " " + std::string(9000, 'k') + " tail";
    const std::string cwd = R"(type=CWD msg=audit(1797208137.600:300): cwd="/tmp")";
    const struct {
        const char* name;
        std::vector<std::string> before, after;
        bool damage;  // a crash cut the journal's last frame
        std::string shown;
    } cases[] = {
        {"between its records", {run[0], run[1], run[2]}, {run[3]}, false, whole},
        {"its records read again after the restart", {run[0], run[1], run[2]}, {run[1], run[2], run[3]}, false, whole},
        {"its first record read again after the restart", {run[0], run[1]}, {run[0], run[1], run[2], run[3]}, false,
         whole},
        {"given up, not yet reported", {run[0], run[1], cwd}, {}, false,
         std::string(4000, 'j') + " " + std::string(3750, 'k') + " [incomplete]"},
        {"a cut frame at the journal's end", {run[0], run[1], run[2]}, {run[2], run[3]}, true, whole},
    };
    for (const auto& c : cases) {
        test::TempDir state;
        {
            // Taken as the parser takes them, up to the stop: none gives an event.
            ExecveRuns first(state.path.string());
            for (const std::string& line : c.before) EXPECT_NE(first.take(line).kind, RecordOutcome::Report) << c.name;
        }
        if (c.damage) {
            std::ofstream(state.file("execve-runs"), std::ios::app) << std::string("\x40\x00\x00\x00R", 5) << "cut";
        }
        PrintedLines printed;
        ExecveRuns second(state.path.string(), kHeldBytesLimit, 0, 2);
        use(second);
        auto events = feed(c.after);
        if (c.after.empty()) events = feed({"type=PROCTITLE msg=audit(1797208137.600:301): proctitle=6C73"});
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].command_line, c.shown) << c.name;
        EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.600:300)") << c.name;
        EXPECT_EQ(second.runs(), 0u) << c.name;
        // Kept for the records after it (those of the types a run is made of: others need no
        // look while no run is held), then removed once no run is held; a run given up, once
        // its records can no longer come.
        EXPECT_TRUE(fs::exists(state.file("execve-runs"))) << c.name;
        auto later = [](int serial) {
            return "type=SYSCALL msg=audit(" + std::to_string(1797208137 + kStaleSeconds + 1) + ".000:" +
                   std::to_string(serial) + "): arch=c000003e syscall=59 success=yes exit=0 auid=0 uid=0";
        };
        feed({"type=PROCTITLE msg=audit(1797208137.600:302): proctitle=6C73", later(302), later(303)});
        EXPECT_EQ(second.ended(), 1u) << c.name;  // kept for the next two records
        feed({later(304)});
        EXPECT_EQ(second.ended(), 0u) << c.name;
        EXPECT_FALSE(fs::exists(state.file("execve-runs"))) << c.name;
        bool reported = !printed.lines().empty() && printed.lines()[0].find("damaged") != std::string::npos;
        EXPECT_EQ(reported, c.damage) << c.name;
        use(runs_);
    }
}

// A run that came out stays in the journal a while: should the process die before its event
// is written, its last record, which syslog-ng reads again, gives the event again; its other
// records give nothing, and a run whose last record is not read again gave its event already.
TEST_F(ExecveRunsTest, ARunThatCameOutComesOutAgainAfterACrash) {
    auto run = kernel_run("1797208137.600:500", {"/bin/true", std::string(4000, 'j'), std::string(9000, 'k') + " tail"});
    ASSERT_EQ(run.size(), 4u);
    const std::string whole = std::string(4000, 'j') + " " + std::string(9000, 'k') + " tail";
    const struct {
        const char* name;
        std::vector<std::string> again;
        bool event;
    } cases[] = {
        {"its last record read again", {run[3]}, true},
        {"its last records read again", {run[2], run[3]}, true},
        {"all its records read again", run, true},
        {"only its earlier records read again", {run[1], run[2]}, false},
    };
    for (const auto& c : cases) {
        test::TempDir state;
        {
            ExecveRuns first(state.path.string());
            use(first);
            ASSERT_EQ(feed(run).size(), 1u) << c.name;  // its event, then a kill before it was written
            use(runs_);
        }
        ExecveRuns second(state.path.string());
        use(second);
        auto events = feed(c.again);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
        if (c.event) {
            EXPECT_TRUE(events[0].command_line == whole) << c.name;
            EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.600:500)") << c.name;
            EXPECT_TRUE(events[0].run_report) << c.name;
        }
        // Given again once: a reload reading it once more leaves it to the destinations' keys.
        if (c.event) {
            EXPECT_TRUE(feed({run[3]}).empty()) << c.name;
        }
        use(runs_);
    }
}

// A run whose first records never came (lost with a process that could not keep them, or
// logged before syslog-ng read the file) still gives its event, marked incomplete, with what
// its other records tell: the arguments from the first one a record begins, the process
// title, the program's path and the working folder.
TEST_F(ExecveRunsTest, ARunWhoseFirstRecordsWereLostIsReportedWithWhatItHas) {
    std::vector<std::string> records;
    for (const std::string& line : testbed_lines("audit-enriched-longargs.log"))
        if (line.find("msg=audit(1797208137.496:3)") != std::string::npos) records.push_back(line);
    ASSERT_EQ(records.size(), 8u);
    ASSERT_NE(records[1].find("argc=4"), std::string::npos);
    // The first EXECVE record, lost: it held argument 2's first part.
    const std::string first_part = "a2[0]=";
    size_t at = records[1].find(first_part);
    ASSERT_NE(at, std::string::npos);
    const size_t lost = (records[1].size() - at - first_part.size()) / 2;
    records.erase(records.begin() + 1);
    const std::string argument = std::string(9000, 'x') + "; rm -rf /srv/evidence";
    auto events = feed(records);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.496:3)");
    EXPECT_EQ(events[0].program, "/bin/true");
    // The title holds the first 128 bytes of the command line, NULs between its words; what is
    // left of argument 2 follows.
    EXPECT_EQ(events[0].command_line, "short " + std::string(112, 'x') + " ... [lost before argument 2] ... " +
                                          argument.substr(lost) + " tail [cwd: /home/alice] [incomplete]");
    EXPECT_TRUE(events[0].run_report);
    EXPECT_EQ(runs_.runs(), 0u);
    // Its records read again give nothing more.
    EXPECT_TRUE(feed(records).empty());

    // A part of a long argument, no title: what is known, no more.
    auto parts = long_run(510, std::string(20000, 'p'));
    ASSERT_EQ(parts.size(), 3u);
    events = feed({parts[1], R"(type=CWD msg=audit(1797208137.600:510): cwd=2F746D702F612062FF)",
                   "type=EOE msg=audit(1797208137.600:510): "});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].program, "");
    EXPECT_EQ(events[0].command_line,
              "... [lost before argument 1] ... " + std::string(7500, 'p') + " [cwd: 2F746D702F612062FF] [incomplete]");
}

// A run given up goes on while the kernel writes it (under a flood, tens of thousands of
// records later): its later records give no second event, however many come between them.
TEST_F(ExecveRunsTest, ARunGivenUpGivesNoSecondEventWhileItsRecordsStillCome) {
    ExecveRuns runs("", kHeldBytesLimit, 0, 4);
    use(runs);
    auto run = long_run(700, std::string(40000, 'g'));
    ASSERT_EQ(run.size(), 6u);
    auto other = [](int i) {
        return "type=PROCTITLE msg=audit(" + std::to_string(1797208137 + kStaleSeconds + 1) + ".000:" +
               std::to_string(800 + i) + "): proctitle=6C73";
    };
    std::vector<std::string> lines = {run[0], run[1], other(0)};  // given up: its stamp far behind
    for (size_t record = 2; record < run.size(); ++record) {
        for (int i = 0; i < 3; ++i) lines.push_back(other(static_cast<int>(10 * record) + i));
        lines.push_back(run[record]);
    }
    auto events = feed(lines);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].command_line, std::string(15000, 'g') + " [incomplete]");
    use(runs_);
}

TEST(RunOwnerTest, TheLoginUserElseTheUser) {
    const struct {
        std::string_view node, body, owner;
    } cases[] = {
        {"", " arch=c000003e syscall=59 ppid=1 pid=2 auid=1001 uid=0 gid=0 euid=0 suid=0", "1001"},
        {"", " pid=2 auid=4294967295 uid=65534 gid=65534 euid=7 suid=7 fsuid=7", "65534"},
        {"", " pid=2 auid=-1 euid=9 uid=5", "5"},
        {"node=web ", " auid=1000 uid=1000\x1d" "AUID=\"alice\" UID=\"alice\"", "node=web 1000"},
        {"", " pid=2 comm=\"x uid=0\" exe=\"/bin/x\"\x1d" "UID=\"root\"", "?"},
        {"", "", "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_owner(c.node, c.body), c.owner) << c.body;
}

// What a user's runs hold counts against that user: a flood of one user's runs that never
// complete gives up that user's runs alone, and another user's run, held all the while, comes
// out whole; past the bound of all, whoever holds the most gives up first.
TEST_F(ExecveRunsTest, AUsersFloodGivesUpOnlyThatUsersRuns) {
    constexpr std::size_t kLimit = 1u << 20, kUser = 768u << 10;
    auto syscall = [](int serial, const std::string& ids) {
        return "type=SYSCALL msg=audit(1797208137.600:" + std::to_string(serial) +
               "): arch=c000003e syscall=59 success=yes exit=0 items=2 ppid=1 pid=2 " + ids + " gid=0 euid=0";
    };
    for (int flooders : {1, 3}) {
        PrintedLines printed;
        ExecveRuns runs("", kLimit, kUser);
        use(runs);
        auto root = long_run(5000, std::string(30000, 'r'));
        ASSERT_EQ(root.size(), 4u);
        std::vector<std::string> lines = {syscall(5000, "auid=0 uid=0"), root[0], root[1]};
        for (int r = 0; r < 300; ++r) {
            int serial = 6000 + r;
            int uid = 1001 + r % flooders;
            lines.push_back(syscall(serial, "auid=4294967295 uid=" + std::to_string(uid)));
            auto run = long_run(serial, std::string(30000, 'f'));
            lines.insert(lines.end(), run.begin(), run.end() - 1);  // never complete
            if (r % 150 == 149) lines.push_back(root[2 + r / 150]);
        }
        std::size_t most = 0, most_of_one = 0;
        std::vector<std::string> roots;
        for (const std::string& line : lines) {
            MemoryMessage msg = audit_record(line);
            if (parser_->parse(msg) && msg.get(kPrefix + "command_line").find('r') == 0)
                roots.push_back(msg.get(kPrefix + "command_line"));
            most = std::max(most, runs.bytes());
            most_of_one = std::max(most_of_one, runs.bytes_of("1001"));
        }
        ASSERT_EQ(roots.size(), 1u) << flooders;
        EXPECT_TRUE(roots[0] == std::string(30000, 'r') + " tail") << flooders << ": " << roots[0].substr(roots[0].size() - 30);
        EXPECT_LE(most, kLimit + 64 * 1024) << flooders;
        EXPECT_LE(most_of_one, (flooders == 1 ? kUser : kLimit / 2) + 64 * 1024) << flooders;
        // Said, once in the interval however many were given up, naming whose and which bound.
        auto told = printed.lines();
        auto said = std::count_if(told.begin(), told.end(),
                                  [](const std::string& l) { return l.find("given up at the bound") != std::string::npos; });
        EXPECT_EQ(said, 1) << flooders;
        if (flooders == 1 && !told.empty()) {
            EXPECT_NE(told[0].find(" of user 1001 given up at the bound of the runs one user may hold (" +
                                    std::to_string(kUser) + " bytes)"),
                      std::string::npos)
                << told[0];
        }
        use(runs_);
    }
}

// Runs taken again after a stop count against the users they were held for: two users' runs,
// each within a user's bound, together past it, all come out whole after the restart.
TEST_F(ExecveRunsTest, RunsTakenBackAfterAStopKeepTheirOwners) {
    constexpr std::size_t kLimit = 1u << 20, kUser = 512u << 10;
    test::TempDir state;
    std::vector<std::vector<std::string>> held;
    for (int r = 0; r < 20; ++r) {
        int serial = 7000 + r;
        held.push_back(long_run(serial, std::string(30000, static_cast<char>('a' + r))));
        ASSERT_EQ(held.back().size(), 4u);
        held.back().insert(held.back().begin(),
                           "type=SYSCALL msg=audit(1797208137.600:" + std::to_string(serial) +
                               "): arch=c000003e syscall=59 success=yes exit=0 items=2 ppid=1 pid=2 auid=" +
                               std::to_string(1001 + r % 2) + " uid=0 gid=0 comm=\"echo\"");
    }
    PrintedLines printed;
    {
        ExecveRuns first(state.path.string(), kLimit, kUser);
        use(first);
        for (const auto& run : held) EXPECT_TRUE(feed({run.begin(), run.end() - 1}).empty());
        // The fixture: each user within the bound, both together past it.
        EXPECT_LT(first.bytes_of("1001"), kUser);
        EXPECT_LT(first.bytes_of("1002"), kUser);
        EXPECT_GT(first.bytes(), kUser);
        EXPECT_EQ(first.runs(), held.size());
        use(runs_);
    }  // a kill
    ExecveRuns second(state.path.string(), kLimit, kUser);
    use(second);
    std::vector<std::string> last;
    for (const auto& run : held) last.push_back(run.back());
    auto events = feed(last);
    ASSERT_EQ(events.size(), held.size());
    for (size_t r = 0; r < held.size(); ++r)
        EXPECT_EQ(events[r].command_line, std::string(30000, static_cast<char>('a' + r)) + " tail") << r;
    for (const std::string& line : printed.lines()) EXPECT_EQ(line.find("given up"), std::string::npos) << line;
    use(runs_);
}

// A run given up and reported keeps its id while its stamp is fresh on its node, however many
// records come between its own: its later records give no second event. Once its stamp is
// stale, its id goes.
TEST_F(ExecveRunsTest, ARunGivenUpKeepsItsIdWhileItsRecordsMayStillCome) {
    ExecveRuns runs("", kHeldBytesLimit, 0, 4);
    use(runs);
    auto run = long_run(900, std::string(30000, 'q'));
    ASSERT_EQ(run.size(), 4u);
    auto syscall = [](int serial, std::int64_t later) {
        return "type=SYSCALL msg=audit(" + std::to_string(1797208137 + later) + ".000:" + std::to_string(serial) +
               "): arch=c000003e syscall=59 success=yes exit=0 auid=0 uid=0";
    };
    // Its second record lost: given up at its third, and reported.
    auto events = feed({run[0], run[2]});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].command_line, std::string(7500, 'q') + " [incomplete]");
    std::vector<std::string> between;
    for (int i = 0; i < 50; ++i) between.push_back(syscall(1000 + i, kStaleSeconds));
    EXPECT_TRUE(feed(between).empty());
    EXPECT_EQ(runs.given_up_ids(), 1u);
    EXPECT_TRUE(feed({run[3], R"(type=CWD msg=audit(1797208137.600:900): cwd="/tmp")",
                      "type=PROCTITLE msg=audit(1797208137.600:900): proctitle=6C73"})
                    .empty());
    between.clear();
    for (int i = 0; i < 10; ++i) between.push_back(syscall(2000 + i, kStaleSeconds + 1));
    feed(between);
    EXPECT_EQ(runs.given_up_ids(), 0u);
    EXPECT_EQ(runs.ended(), 0u);
    use(runs_);
}

// What the lines that say runs were given up at a bound count in all: the leading number of
// each, and the "; N more given up" of the first form.
std::size_t told_given_up(const std::vector<std::string>& lines, std::size_t* told_lines = nullptr) {
    std::size_t runs = 0, count = 0;
    for (const std::string& line : lines) {
        if (line.find("given up at") == std::string::npos) continue;
        ++count;
        std::size_t at = line.find_first_of("0123456789");
        runs += std::stoul(line.substr(at));
        if (std::size_t more = line.find("; "); more != std::string::npos && line.find(" more given up", more) != std::string::npos)
            runs += std::stoul(line.substr(more + 2));
    }
    if (told_lines) *told_lines = count;
    return runs;
}

// One user's runs past the user's bound, none of them complete: the oldest are given up, many
// within one interval.
std::vector<std::string> flood_past_a_users_bound(int first_serial) {
    std::vector<std::string> lines;
    for (int r = 0; r < 60; ++r) {
        int serial = first_serial + r;
        lines.push_back("type=SYSCALL msg=audit(1797208137.600:" + std::to_string(serial) +
                        "): arch=c000003e syscall=59 success=yes exit=0 items=2 ppid=1 pid=2 auid=1001 uid=1001");
        auto run = long_run(serial, std::string(30000, 'f'));
        lines.insert(lines.end(), run.begin(), run.end() - 1);  // never complete
    }
    return lines;
}

// Records of no event of their own: each carries out one run given up.
std::vector<std::string> carriers(int first_serial, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back("type=PROCTITLE msg=audit(1797208137.700:" + std::to_string(first_serial + i) + "): proctitle=6C73");
    return lines;
}

// The runs whose events came out marked incomplete, by their record opening (a run given up
// and carried out before a kill may come out again after it, under the same key).
std::set<std::string> incomplete(const std::vector<SeenEvent>& events) {
    std::set<std::string> runs;
    for (const SeenEvent& e : events)
        if (e.command_line.size() >= 13 && e.command_line.compare(e.command_line.size() - 13, 13, " [incomplete]") == 0)
            runs.insert(e.record);
    return runs;
}

void add_to(std::set<std::string>& runs, const std::set<std::string>& more) { runs.insert(more.begin(), more.end()); }

// The runs given up within an interval are told when it ends, though no record comes after
// them: the lines' counts add up to the runs given up.
TEST_F(ExecveRunsTest, RunsGivenUpAtABoundAreAllToldWhenNoRecordFollows) {
    PrintedLines printed;
    ExecveRuns runs("", 1u << 20, 768u << 10, kEndedKeptRecords, std::chrono::seconds(2));
    use(runs);
    // (Its SYSCALL records carry out runs given up before them.)
    auto out = incomplete(feed(flood_past_a_users_bound(3000)));
    auto told_by_timer = [&] {
        auto lines = printed.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find(" since the last such line, the last of user 1001") != std::string::npos; });
    };
    for (int i = 0; i < 300 && !told_by_timer(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t told_lines = 0;
    std::size_t told = told_given_up(printed.lines(), &told_lines);
    add_to(out, incomplete(feed(carriers(4000, 60))));
    EXPECT_GT(out.size(), 1u);
    EXPECT_EQ(told, out.size()) << testing::PrintToString(printed.lines());
    EXPECT_GE(told_lines, 2u);
    use(runs_);
}

// Runs given up at a bound and not yet told when the process is killed are told after the
// start, from what the journal kept: held given up, or reported and gone from the journal but
// for their ids. A second kill after that line tells them no more.
TEST_F(ExecveRunsTest, RunsGivenUpAndNotYetToldAtAKillAreToldAfterTheStart) {
    constexpr auto kNever = std::chrono::hours(1);
    for (bool reported : {false, true}) {
        test::TempDir state;
        PrintedLines printed;
        std::set<std::string> out;
        {
            ExecveRuns first(state.path.string(), 1u << 20, 768u << 10, 4, kNever);
            use(first);
            // Its SYSCALL records carry out runs given up before them.
            out = incomplete(feed(flood_past_a_users_bound(3000)));
            if (reported) {
                // Carried out, then their records leave the journal: only their ids stay.
                add_to(out, incomplete(feed(carriers(4000, 60))));
                feed(carriers(5000, 20));
                EXPECT_GT(first.given_up_ids(), 1u) << reported;
            }
            use(runs_);
        }  // a kill
        std::size_t before = told_given_up(printed.lines());
        printed.clear();
        {
            ExecveRuns second(state.path.string(), 1u << 20, 768u << 10, 4, kNever);
            use(second);
            feed(carriers(6000, 1));  // the journal is read at the first record
            use(runs_);
        }  // killed again
        auto after_start = printed.lines();
        ASSERT_EQ(std::count_if(after_start.begin(), after_start.end(),
                                [](const std::string& l) { return l.find(" before a stop were not said then, the last of user 1001 at the bound of the runs one user may hold") != std::string::npos; }),
                  1)
            << reported << testing::PrintToString(after_start);
        printed.clear();
        ExecveRuns third(state.path.string(), 1u << 20, 768u << 10, 4, kNever);
        use(third);
        if (!reported) add_to(out, incomplete(feed(carriers(7000, 60))));
        feed(carriers(8000, 1));
        EXPECT_EQ(told_given_up(printed.lines()), 0u) << reported << testing::PrintToString(printed.lines());
        EXPECT_GT(out.size(), 1u) << reported;
        EXPECT_EQ(before + told_given_up(after_start), out.size()) << reported;
        use(runs_);
    }
}

// A run given up and reported keeps its id across a kill once its records left the journal:
// its later records, read after the start, give no second event.
TEST_F(ExecveRunsTest, ARunGivenUpKeepsItsIdAcrossAKill) {
    test::TempDir state;
    auto run = long_run(900, std::string(30000, 'q'));
    ASSERT_EQ(run.size(), 4u);
    {
        ExecveRuns first(state.path.string(), kHeldBytesLimit, 0, 4);
        use(first);
        // Its second record lost: given up at its third, and reported.
        ASSERT_EQ(feed({run[0], run[2]}).size(), 1u);
        std::vector<std::string> between;
        for (int i = 0; i < 50; ++i)
            between.push_back("type=SYSCALL msg=audit(1797208137.700:" + std::to_string(1000 + i) +
                              "): arch=c000003e syscall=59 success=yes exit=0 auid=0 uid=0");
        EXPECT_TRUE(feed(between).empty());
        EXPECT_EQ(first.given_up_ids(), 1u);
        EXPECT_EQ(first.ended(), 1u);
        use(runs_);
    }  // a kill
    ExecveRuns second(state.path.string(), kHeldBytesLimit, 0, 4);
    use(second);
    EXPECT_TRUE(feed({run[3], R"(type=CWD msg=audit(1797208137.600:900): cwd="/tmp")",
                      "type=PROCTITLE msg=audit(1797208137.600:900): proctitle=6C73"})
                    .empty());
    EXPECT_EQ(second.given_up_ids(), 1u);
    use(runs_);
}

// As a full disk while filled: no file of the process grows past the journal's header.
class FullDisk {
public:
    FullDisk() : old_handler_(signal(SIGXFSZ, SIG_IGN)) { getrlimit(RLIMIT_FSIZE, &unlimited_); }
    ~FullDisk() {
        free();
        signal(SIGXFSZ, old_handler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool fill() {
        struct rlimit full = unlimited_;
        full.rlim_cur = static_cast<rlim_t>(ExecveJournal::kHeader.size());
        return setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    bool free() { return setrlimit(RLIMIT_FSIZE, &unlimited_) == 0; }

private:
    struct rlimit unlimited_{};
    sighandler_t old_handler_;
};

// The journal that cannot be written (a full disk) is said once, runs are then kept in memory;
// at the next run's first record it is tried again, and said once written again. A run begun
// while it could not be written, its last record after a crash, still gives its event.
TEST_F(ExecveRunsTest, AJournalThatCannotBeWrittenIsSaidOnceAndTriedAgain) {
    test::TempDir state;
    auto a = long_run(600, std::string(20000, 'a'));
    auto b = long_run(601, std::string(20000, 'b'));
    auto c = long_run(602, std::string(20000, 'c'));
    auto d = kernel_run("1797208137.600:603", {"/bin/true", std::string(4000, 'd'), std::string(9000, 'e')});
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(d.size(), 4u);
    PrintedLines printed;
    {
        FullDisk disk;
        ExecveRuns first(state.path.string());
        use(first);
        EXPECT_TRUE(feed({a[0]}).empty());
        ASSERT_TRUE(disk.fill());
        EXPECT_TRUE(feed({a[1], b[0], b[1], c[0]}).empty());
        ASSERT_TRUE(disk.free());
        EXPECT_TRUE(feed({d[0], d[1]}).empty());
        use(runs_);
    }  // a kill
    auto lines = printed.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("kept in memory only until it can be written again") != std::string::npos;
              }),
              1)
        << testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("written again: program runs begun") != std::string::npos; }),
              1)
        << testing::PrintToString(lines);
    ExecveRuns second(state.path.string());
    use(second);
    // The run begun once it could be written again comes out whole; the one begun while it
    // could not, marked incomplete with what its last record holds.
    auto events = feed({d[2], d[3], a[2], "type=PROCTITLE msg=audit(1797208137.600:600): proctitle=2F62696E2F6563686F"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].command_line == std::string(4000, 'd') + " " + std::string(9000, 'e'));
    EXPECT_EQ(events[1].record, "type=EXECVE msg=audit(1797208137.600:600)");
    EXPECT_EQ(events[1].command_line, "... [lost before argument 1] ... " + std::string(5000, 'a') + " tail [incomplete]");
    EXPECT_EQ(events[1].program, "/bin/echo");
    use(runs_);
}

// The folder fills while a run is held: its records from then on are kept in memory only. After
// a kill the run is taken back with what the journal kept (not started again as a run without
// its first records); its first later record does not continue it, so it is given up with that,
// and its later records give nothing.
TEST_F(ExecveRunsTest, ARunWhoseMiddleRecordsWereInMemoryOnlyIsGivenUpWithWhatTheJournalKept) {
    test::TempDir state;
    auto a = long_run(610, std::string(30000, 'a'));
    ASSERT_EQ(a.size(), 4u);
    {
        FullDisk disk;
        PrintedLines printed;
        ExecveRuns first(state.path.string());
        use(first);
        EXPECT_TRUE(feed({a[0]}).empty());
        ASSERT_TRUE(disk.fill());
        EXPECT_TRUE(feed({a[1]}).empty());
        ASSERT_TRUE(disk.free());
        auto lines = printed.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                      return l.find("kept in memory only until it can be written again") != std::string::npos;
                  }),
                  1)
            << testing::PrintToString(lines);
        use(runs_);
    }  // a kill, after syslog-ng acknowledged a[0] and a[1]
    ExecveRuns second(state.path.string());
    use(second);
    const std::string cwd = "type=CWD msg=audit(1797208137.600:610): cwd=\"/root\"";
    const std::string title = "type=PROCTITLE msg=audit(1797208137.600:610): proctitle=2F62696E2F6563686F";
    auto events = feed({a[2], a[3], cwd, title});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record, "type=EXECVE msg=audit(1797208137.600:610)");
    EXPECT_EQ(events[0].program, "/bin/echo");
    EXPECT_TRUE(events[0].command_line == std::string(7500, 'a') + " [incomplete]")
        << events[0].command_line.substr(0, 60) << " ... " << events[0].command_line.substr(events[0].command_line.size() - 60);
    EXPECT_TRUE(feed({a[3], cwd}).empty());
    EXPECT_EQ(second.runs(), 0u);
    use(runs_);
}

// The journal at its fixed place is never followed when something else stands there.
TEST_F(ExecveRunsTest, TheJournalIsNoLinkAndNoFolderOfOthers) {
    test::TempDir state;
    const std::string target = state.file("target");
    std::ofstream(target) << "untouched";
    fs::create_directory(state.path / "folder");
    fs::permissions(state.path / "folder", fs::perms::owner_all);
    fs::create_symlink(target, state.path / "folder" / "execve-runs");
    auto run = long_run(400, std::string(9000, 'm'));
    {
        PrintedLines printed;
        ExecveRuns runs((state.path / "folder").string());
        use(runs);
        auto events = feed(run);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_FALSE(printed.lines().empty());
        EXPECT_NE(printed.lines()[0].find("a symbolic link, not a regular file: removed"), std::string::npos)
            << printed.lines()[0];
        use(runs_);
    }
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched");
    // Removed, and the journal made anew in its place.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(state.path / "folder" / "execve-runs")));
    // A folder others may write into is not used at all.
    fs::permissions(state.path / "folder", fs::perms::all);
    PrintedLines printed;
    ExecveRuns runs((state.path / "folder").string());
    use(runs);
    EXPECT_EQ(feed(long_run(401, std::string(9000, 'm'))).size(), 1u);
    ASSERT_FALSE(printed.lines().empty());
    EXPECT_NE(printed.lines()[0].find("not a folder of its owner's alone"), std::string::npos) << printed.lines()[0];
    use(runs_);
}

}  // namespace
