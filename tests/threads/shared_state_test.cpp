// Eight threads use every piece of process-wide state at once, from its first build on: the
// catalogue, both account tables, the exclusion-pattern cache, the unique-id counter, the
// debug file with its roll-over, the system-call table and one parser shared by all; a
// pattern's once-a-minute report of a line it could not decide; and the program runs that the
// kernel wrote over several records, put together from every thread. Its own
// process, so that each first build happens here; run under the thread sanitizer by
// scripts/test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "catalogue/event_catalogue.h"
#include "classification/audit_parser.h"
#include "catalogue/event_filters.h"
#include "preparation/event_preparation.h"
#include "destinations/debug_log.h"
#include "support/diag.h"
#include "system/account_tables.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {

// Also the party count of every barrier below, so each barrier releases only once all threads have
// arrived.
constexpr int kThreads = 8;
// With two unique ids kept per round, the first test expects 8 * 200 * 2 = 3200 distinct ids.
constexpr int kRounds = 200;
// The parser's output fields are read under this prefix, as in kPrefix + "unique_id".
const std::string kPrefix = "MSG.zorva-audit.";

// Answers every uid and gid with a made-up name and every group name with 2000, reading nothing
// from the host, so results are the same on any machine.
class FixedAccounts final : public AccountLookup {
public:
    std::optional<std::string> user_name(std::uint32_t uid) const override { return "user" + std::to_string(uid); }
    std::optional<std::string> group_name(std::uint32_t gid) const override { return "group" + std::to_string(gid); }
    std::optional<std::uint32_t> group_id(const std::string&) const override { return 2000; }
};

// Builds a catalogue tree with one group and three events, an empty user file and a system-call
// command on PATH, and removes the whole folder when it goes out of scope.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/zorva-threads-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "tree" / "audit");
        fs::create_directories(root_ / "bin");
        std::ofstream(root_ / "tree" / "audit" / "audit") << R"({"group-params": {"name_en": "Audit"}})";
        std::ofstream(root_ / "tree" / "audit" / "login") << R"({"message-type": "audit",
            "message-group-values": ["USER_LOGIN"], "filter-values": {".auditd.msg.res": "success"},
            "exclude-regular-expressions": {".auditd.msg.hostname": "^10\\."},
            "message-params": {"message_id": "login"}, "get-username-from-id": {"key": ".auditd.auid"},
            "message-syslog-facility": "auth", "message-syslog-priority": "info"})";
        std::ofstream(root_ / "tree" / "audit" / "exec") << R"({"message-type": "audit",
            "message-group-values": ["SYSCALL"], "filter-values": {".auditd.syscall": ["execve"]},
            "message-params": {"message_id": "exec"}})";
        // The test expects parsing this event to leave an entry in uid_logins_table for
        // .auditd.msg.id, named as FixedAccounts names it; this is checked after the threads join.
        std::ofstream(root_ / "tree" / "audit" / "add-user") << R"({"message-type": "audit",
            "message-group-values": ["ADD_USER"], "message-params": {"message_id": "add-user"},
            "get-username-from-id": {"key": ".auditd.msg.id"}})";
        std::ofstream(root_ / "user.conf") << "{}";
        // The system-call table comes from a stand-in for the audit tools' command.
        std::ofstream(root_ / "bin" / "ausyscall") << "#!/bin/sh\necho 'Using x86_64 syscall table:'\nprintf '59\\texecve\\n'\n";
        // owner_all includes the execute bit, without which the script could not be run.
        fs::permissions(root_ / "bin" / "ausyscall", fs::perms::owner_all);
        // Put ahead of the existing PATH so that this script is found before any installed command
        // of the same name.
        setenv("PATH", ((root_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
    }
    ~Scratch() { fs::remove_all(root_); }
    std::string path(const char* name) const { return (root_ / name).string(); }

private:
    fs::path root_;
};

// round becomes the audit serial, and auid is 5000 + thread, so each thread logs in as its own
// user.
MemoryMessage login(int thread, int round, const char* host) {
    return {{"MESSAGE", "type=USER_LOGIN msg=audit(1733990401.188:" + std::to_string(round) + "): pid=1 res=success"},
            {".auditd.type", "USER_LOGIN"},
            {".auditd.auid", std::to_string(5000 + thread)},
            {".auditd.msg.res", "success"},
            {".auditd.msg.hostname", host}};
}

MemoryMessage exec() {
    return {{"MESSAGE", "type=SYSCALL msg=audit(1733990401.188:7): arch=c000003e syscall=59"},
            {".auditd.type", "SYSCALL"},
            {".auditd.syscall", "59"}};
}

// Ids 7000 + t * 200 + round cover 7000 to 8599 with no repeats, so every thread and round adds a
// different user.
MemoryMessage add_user(int id) {
    return {{"MESSAGE", "type=ADD_USER msg=audit(1733990401.188:9): pid=1 msg='op=adding user id=" +
                            std::to_string(id) + " res=success'"},
            {".auditd.type", "ADD_USER"},
            {".auditd.msg.op", "adding user"},
            {".auditd.msg.id", std::to_string(id)}};
}

TEST(SharedState, EightThreadsFromTheFirstBuildOn) {
    Scratch scratch;
    const std::string tree = scratch.path("tree"), user_file = scratch.path("user.conf");
    static const FixedAccounts accounts;
    std::unique_ptr<AuditParser> shared;
    // std::barrier needs a completion that cannot throw; it runs once, on one thread, after all
    // eight have arrived and before any is released, so every thread sees shared built only after
    // the first builds.
    auto build_parser = [&]() noexcept {
        shared = std::make_unique<AuditParser>(ParserOptions{"audit", ".auditd.type"}, EventCatalogue::instance(),
                                               process_syscall_table(), accounts);
    };
    std::barrier ready(kThreads, build_parser);
    // Each record is 66 to 68 bytes with its newline, so 1600 of them are far over 4096 bytes and
    // the file rolls many times, keeping two older files.
    DebugLog rolling(scratch.path("debug.log"), 4096, 2);
    // One slot per thread, so no thread writes where another does and no lock is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<int> wrong(kThreads, 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // First builds, all at once.
            const EventCatalogue& catalogue = EventCatalogue::instance(tree, user_file);
            if (!catalogue.get_event_groups("audit")) ++wrong[t];
            if (process_syscall_table().size() != 1) ++wrong[t];
            uid_logins_table().get("0");
            gid_groupnames_table().get("0");
            DebugLog::open_shared(scratch.path("shared.log"))->write("thread " + std::to_string(t));
            // A valid pattern must compile and a malformed one must come back empty, on every
            // thread.
            if (!settings_pattern("^10\\.") || settings_pattern("(unclosed")) ++wrong[t];
            ready.arrive_and_wait();

            for (int round = 0; round < kRounds; ++round) {
                MemoryMessage inside = login(t, round, "10.0.0.1"), outside = login(t, round, "192.0.2.1");
                // The excluded host must be refused and the other accepted on every round.
                if (shared->parse(inside) || !shared->parse(outside)) ++wrong[t];
                ids[t].push_back(outside.get(kPrefix + "unique_id"));
                MemoryMessage syscall = exec();
                if (!shared->parse(syscall)) ++wrong[t];
                ids[t].push_back(syscall.get(kPrefix + "unique_id"));
                MemoryMessage added = add_user(7000 + t * kRounds + round);
                if (!shared->parse(added)) ++wrong[t];
                uid_logins_table().set(std::to_string(5000 + t), "user" + std::to_string(5000 + t));
                gid_groupnames_table().set(std::to_string(6000 + t), "group");
                // 64 copies of a letter unique to the thread: a record torn by another writer
                // would show a second letter.
                rolling.write(std::string(64, static_cast<char>('a' + t)) + " " + std::to_string(round));
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    std::set<std::string> distinct;
    for (const auto& per_thread : ids)
        for (const std::string& id : per_thread) {
            EXPECT_FALSE(id.empty());
            distinct.insert(id);
        }
    // No id may be shared between threads or rounds, including the 1600 from the system-call
    // event.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRounds * 2));
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round)
            ASSERT_EQ(uid_logins_table().get(std::to_string(7000 + t * kRounds + round)),
                      "user" + std::to_string(7000 + t * kRounds + round));

    // Every line of the rolled files is one whole record.
    for (const char* name : {"debug.log", "debug.log.1", "debug.log.2"}) {
        std::ifstream in(scratch.path(name));
        ASSERT_TRUE(in) << name;
        for (std::string line; std::getline(in, line);) {
            // At least 64 letters, a space and one digit of the round.
            ASSERT_GE(line.size(), 66u) << name;
            // The space must come at 64, so the first 64 characters all belong to one thread.
            EXPECT_EQ(line.find_first_not_of(line[0]), 64u) << line;
        }
    }
    std::ifstream shared_log(scratch.path("shared.log"));
    int lines = 0;
    for (std::string line; std::getline(shared_log, line);) ++lines;
    // open_shared gives one log per path, and each thread wrote one line to it.
    EXPECT_EQ(lines, kThreads);
}

// Eight threads give up on the same pattern at once, again and again: one report in all.
TEST(SharedState, UndecidedMatchesReportOnce) {
    // Static, so the captureless lambda can reach it.
    static std::atomic<int> printed{0};
    set_diagnostic_sink([](std::string_view) { ++printed; });
    // The line is longer than the ShortLine budget allows, so every match gives up and must answer
    // false.
    const Regex pattern(".*-r.*-f", MatchBudget::ShortLine);
    const std::string line = "rm -r -f" + std::string(2000, ' ');  // beyond the short lines' bound
    std::barrier ready(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round)
                if (pattern.match(line, nullptr, "ModZorvaExampleParser.parse()")) ++wrong[t];
        });
    for (auto& th : threads) th.join();
    // Cleared before the checks, so no later output reaches the counter.
    set_diagnostic_sink(nullptr);
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_EQ(printed.load(), 1);
}


// Eight threads each read program runs whose long argument the kernel wrote over three
// records, through one reader and the process's table of unfinished runs: every run comes out
// once, whole, or (a thread held back past the give-up count) marked incomplete.
TEST(SharedState, ProgramRunsInSeveralRecordsFromEightThreads) {
    static const FixedAccounts accounts;
    const AuditRecordReader reader(accounts);
    std::barrier ready(kThreads);
    std::vector<std::vector<std::string>> lines(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Serial t * 200 + round gives each run its own audit id, so runs from different
                // threads never join.
                std::string id = "type=EXECVE msg=audit(1733990401.188:" + std::to_string(t * kRounds + round) + "): ";
                // The prefix before the first 'a' ("t3r17" for thread 3, round 17) names the run;
                // 9000 letters force the argument across records.
                std::string arg = "t" + std::to_string(t) + "r" + std::to_string(round) + std::string(9000, 'a');
                std::vector<std::string> records = {
                    id + "argc=3 a0=\"/bin/true\" a1_len=" + std::to_string(arg.size()) + " a1[0]=\"" +
                        arg.substr(0, 5000) + "\"",
                    id + " a1[1]=\"" + arg.substr(5000) + "\" a2=\"end\""};
                for (const std::string& record : records) {
                    MemoryMessage msg{{"MESSAGE", record}, {".auditd.type", "EXECVE"}};
                    // A message counts either when it finishes a run or when it carries out an
                    // earlier run that was given up on.
                    if (reader.read(msg) == Verdict::Classify || reader.carry_given_up(msg))
                        lines[t].push_back(msg.get(".auditd.cmdargs"));
                }
            }
        });
    for (auto& th : threads) th.join();
    // Drains the runs still unfinished after the threads end, one per carrier message, until none
    // is left.
    while (true) {
        MemoryMessage carrier{{"MESSAGE", "type=CWD msg=audit(1733990402.000:1): cwd=\"/\""}};
        if (!reader.carry_given_up(carrier)) break;
        lines[0].push_back(carrier.get(".auditd.cmdargs"));
    }
    std::map<std::string, int> runs;
    int whole = 0;
    for (const auto& per_thread : lines)
        for (const std::string& line : per_thread) {
            // "/bin/true" has no 'a', so the text before the first 'a' is the command and the
            // run's name.
            ++runs[line.substr(0, line.find('a'))];
            // A whole run is its prefix, all 9000 letters and " end"; for example "/bin/true t0r0"
            // gives 14 + 9000 + 4 characters.
            whole += line.size() == line.find('a') + 9000 + 4 && line.substr(line.size() - 4) == " end";
        }
    EXPECT_EQ(runs.size(), static_cast<size_t>(kThreads * kRounds));
    for (const auto& [run, count] : runs) EXPECT_EQ(count, 1) << run;
    // Fewer than half of the 1600 runs may come out incomplete.
    EXPECT_GT(whole, kThreads * kRounds / 2);
    // Every unfinished run has been finished or given up on, so the process table is empty.
    EXPECT_EQ(ExecveRuns::process().runs(), 0u);
}

}  // namespace
