// The login history: counts, sessions, the history files and the session start lookup, in a
// private folder. Runs as root (owners are set); accounts other than root are unknown here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "destinations/prevlogin/history_files.h"
#include "destinations/prevlogin/login_history.h"
#include "destinations/prevlogin/session_start_lookup.h"
#include "support/diag.h"
#include "support/report_throttle.h"
#include "support/runtime.h"
#include "text/line_reader.h"
#include "test_support.h"

using namespace zorva;
using namespace zorva::prevlogin;
namespace fs = std::filesystem;

namespace {

using test::PrintedLines;
using test::TempDir;

std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

MemoryMessage authorization(const std::string& id, const std::string& user, const std::string& time,
                            const std::string& subj = "") {
    return {{"MSG.zorva-audit.message_id", id},
            {"MSG.zorva-audit.user", user},
            {"MSG.zorva-audit.unixtime", time},
            {"MSG.zorva-audit.subj", subj}};
}

// A successful authorization as the login of the sessions that session_end() ends.
MemoryMessage login(const std::string& user, const std::string& time, const std::string& pid = "77") {
    MemoryMessage msg = authorization("successed_auth", user, time);
    msg.set("MSG.zorva-audit.pid", pid);
    msg.set("MSG.zorva-audit.exe", "/usr/sbin/sshd");
    return msg;
}

MemoryMessage session_end(const std::string& user, const std::string& start, const std::string& end,
                          const std::string& subj = "") {
    return {{"MSG.zorva-context.message_id", "user_session"}, {"MSG.zorva-context.user", user},
            {"MSG.zorva-context.subj", subj},                  {"MSG.zorva-context.start_time", start},
            {"MSG.zorva-context.end_time", end},               {"MSG.zorva-context.pid", "77"},
            {"MSG.zorva-context.exe", "/usr/sbin/sshd"}};
}

// An events log line as the log-control destination writes it.
std::string events_line(const std::string& id, const std::string& unixtime, const std::string& user = "root",
                        const std::string& pid = "\"77\"") {
    return R"({"PRIORITY": "info", "MSG": {"zorva-audit": {"message_id": ")" + id + R"(", "pid": )" + pid +
           R"(, "exe": "/usr/sbin/sshd", "user": ")" + user + R"(", "unixtime": ")" + unixtime + "\"}}}\n";
}

const char* const kLabel = "u:r:t:s0";

// Three hours ahead of UTC: the epoch reads 01.01.1970 03:00:00.
class History : public ::testing::Test {
protected:
    History() : zone_("XXX-3") {
        fs::create_directory(dir.path / "hist");
        settings.files_dir = dir.file("hist");
        settings.file_path = dir.file("hist/prevlogin");
        settings.events_logs = {dir.file("events"), dir.file("events.1"), dir.file("old-events")};
        settings.recording = true;
    }

    LoginHistory& open() {
        history_ = std::make_unique<LoginHistory>(settings);
        return *history_;
    }
    std::string file_of(const std::string& user) const { return dir.file("hist/prevlogin-" + user); }
    Json record(const std::string& user, const std::string& label = "no-mandatory-label") const {
        return history_->history()[user][label];
    }

    TempDir dir;
    LoginHistorySettings settings;
    PrintedLines printed;

private:
    test::LocalZone zone_;
    std::unique_ptr<LoginHistory> history_;
};

// ---- counts ---------------------------------------------------------------------------

TEST_F(History, CountsSuccessesAndFailuresPerUserAndLabel) {
    LoginHistory& h = open();
    h.send(authorization("successed_auth", "root", "900"));
    EXPECT_TRUE(printed.lines().empty()) << ::testing::PrintToString(printed.lines());
    EXPECT_EQ(content(file_of("root")),
              R"({"root": {"no-mandatory-label": {"successed-entries": "1", "since-time": "01.01.1970 03:15:00", )"
              R"("since-timestamp": "900"}}})");

    h.send(authorization("failed_authorization", "root", "950"));
    h.send(authorization("successed_authorization", "root", "990"));
    h.send(authorization("failed_auth", "root", "991", kLabel));
    EXPECT_EQ(record("root"), Json::parse(R"({"successed-entries": "2", "since-time": "01.01.1970 03:15:00",
                                               "since-timestamp": "900", "failed-entries": "1"})"));
    EXPECT_EQ(record("root", kLabel),
              Json::parse(R"({"failed-entries": "1", "since-time": "01.01.1970 03:16:31", "since-timestamp": "991"})"));
    EXPECT_EQ(Json::parse(content(file_of("root"))), h.history());
    EXPECT_EQ(mode_of(file_of("root")), 0640);
    struct stat st{};
    ASSERT_EQ(stat(file_of("root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    Json before = h.history();
    for (const auto& [id, user] : std::vector<std::pair<std::string, std::string>>{
             {"user_session", "root"}, {"SUCCESSED_AUTH", "root"}, {"", "root"}, {"successed_auth", "@CORP"}}) {
        h.send(authorization(id, user, "1000"));
        EXPECT_EQ(h.history(), before) << id << " " << user;
    }
    // Values that are not strict UTF-8 end the step silently.
    h.send(authorization("successed_auth", "ro\xffot", "1000"));
    EXPECT_EQ(h.history(), before);
}

TEST(EventUser, SplitsAtTheFirstTwoAts) {
    struct Case {
        const char* text;
        const char* user;
        const char* domain;
    } cases[] = {{"user1", "user1", ""}, {"user1@CORP", "user1", "corp"}, {"a@B@c", "a", "b"},
                 {"@CORP", "", "corp"},  {"Anna@ÄÖ.De", "Anna", "äö.de"}};
    for (const Case& c : cases) {
        EventUser u = split_user(c.text);
        EXPECT_EQ(u.user, c.user) << c.text;
        EXPECT_EQ(u.domain, c.domain) << c.text;
    }
}

TEST_F(History, RotatesAfterThePeriodNotAtIt) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"successed-entries": "5", "since-time": "x",
        "since-timestamp": "1000"}, "u:r:t:s0": {"failed-entries": "3", "since-timestamp": "1000"}}})");
    LoginHistory& h = open();
    h.send(authorization("successed_auth", "root", std::to_string(1000 + 2678400)));
    EXPECT_EQ(record("root")["successed-entries"], "6");
    h.send(authorization("successed_auth", "root", std::to_string(1000 + 2678401)));
    EXPECT_EQ(record("root"), Json::parse(R"({"successed-entries": "1", "since-time": "01.02.1970 03:16:41",
                                               "since-timestamp": "2679401"})"));
    EXPECT_EQ(record("root", kLabel)["failed-entries"], "3");  // the other label stays

    // Rotating the only label removes the user before the new record is made.
    h.send(authorization("failed_auth", "root", std::to_string(1000 + 2 * 2678400 + 2), kLabel));
    EXPECT_EQ(h.history()["root"][kLabel],
              Json::parse(R"({"failed-entries": "1", "since-time": "04.03.1970 03:16:42", "since-timestamp": "5357802"})"));
}

TEST_F(History, TheLargestStoredCountGoesOnCountingAsPythonsIntDoes) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"successed-entries": "9223372036854775807",
        "since-time": "x", "since-timestamp": "1000"}}})");
    open().send(authorization("successed_auth", "root", "1001"));
    EXPECT_EQ(record("root")["successed-entries"], "9223372036854775808");
}

TEST_F(History, ZeroTimesCountAsUnset) {
    put(file_of("root"), R"({"root": {
        "no-mandatory-label": {"successed-entries": "007", "since-time": "01.01.1970 03:00:00", "since-timestamp": "500"},
        "a:b:c:d": {"successed-entries": "1", "since-time": "kept", "since-timestamp": ""},
        "e:f:g:h": {"successed-entries": "1", "since-time": "01.01.1970 03:00:00", "since-timestamp": "0"}}})");
    settings.date_format = "%Y";
    LoginHistory& h = open();
    h.send(authorization("successed_auth", "root", "900"));
    EXPECT_EQ(record("root"), Json::parse(R"({"successed-entries": "8", "since-time": "1970", "since-timestamp": "500"})"));
    h.send(authorization("successed_auth", "root", "900", "a:b:c:d"));
    EXPECT_EQ(record("root", "a:b:c:d"),
              Json::parse(R"({"successed-entries": "2", "since-time": "kept", "since-timestamp": "900"})"));
    // "0" lies more than the period before an ordinary time: the record starts anew.
    h.send(authorization("failed_auth", "root", "2678401", "e:f:g:h"));
    EXPECT_EQ(record("root", "e:f:g:h"),
              Json::parse(R"({"failed-entries": "1", "since-time": "1970", "since-timestamp": "2678401"})"));
}

// What cannot be converted fails again however often it is offered: the event is reported
// and done, never left to be retried.
TEST_F(History, TimesThatDoNotConvertEndTheEventWithAReportAndChangeNothing) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"successed-entries": "7", "since-timestamp": "100"}}})");
    LoginHistory& h = open();
    std::string file_before = content(file_of("root"));
    Json before = h.history();
    struct Case {
        const char* time;
        const char* report;
    } cases[] = {
        {"", "ValueError(\"could not convert string to float: ''\")"},
        {"abc", "ValueError(\"could not convert string to float: 'abc'\")"},
        // A fraction would be stored as since-timestamp of a new record and jam it for good.
        {"100.5", "ValueError(\"invalid literal for int() with base 10: '100.5'\")"},
        {"1e3", "ValueError(\"invalid literal for int() with base 10: '1e3'\")"},
    };
    for (const Case& c : cases)
        for (const char* user : {"daemon", "root"}) {
            printed.clear();
            h.send(authorization("successed_auth", user, c.time));
            EXPECT_EQ(printed.lines(), std::vector<std::string>{"('ModZorvaPrevloginDestination.send()', " +
                                                                std::string(c.report) + ")\n"})
                << c.time << " " << user;
        }
    EXPECT_EQ(h.history(), before);
    EXPECT_FALSE(fs::exists(file_of("daemon")));
    EXPECT_EQ(content(file_of("root")), file_before);

    h.send(authorization("successed_auth", "root", "101"));
    EXPECT_EQ(record("root")["successed-entries"], "8");
}

// Any user makes such names at will (a failed login): they are not counted, told once a
// minute, and settled without the drop code, which would pause the destination each time.
TEST_F(History, UserKeysThatNameNoFileAreRefused) {
    LoginHistory& h = open();
    for (const std::string& user : {std::string("a/b"), std::string("../x"), std::string("ro\0ot", 5)}) {
        EXPECT_EQ(h.send(authorization("successed_auth", user + "@corp", "900")), Delivery::Done);
        EXPECT_EQ(h.send(session_end(user, "100", "200")), Delivery::Done);
    }
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0].rfind("('ModZorvaPrevloginDestination.send()', ValueError(\"user name names no file: 'a/b'\"))", 0), 0u)
        << printed.lines()[0];
    EXPECT_EQ(h.history(), Json::object());
    EXPECT_TRUE(fs::is_empty(dir.path / "hist"));
    EXPECT_FALSE(fs::exists(dir.path / "x"));
    EXPECT_FALSE(fs::exists(file_of("ro")));
}

// ---- sessions -------------------------------------------------------------------------

TEST_F(History, OnlyANewerStartReplacesTheLastSession) {
    LoginHistory& h = open();
    h.send(session_end("root", "100", "460", kLabel));
    Json first = Json::parse(R"({"since-time": "01.01.1970 03:01:40", "since-timestamp": "100",
        "last-entry": "01.01.1970 03:01:40", "last-entry-timestamp": "100", "last-session-duration": "360"})");
    EXPECT_EQ(record("root", kLabel), first);
    fs::remove(file_of("root"));
    h.send(session_end("root", "100", "999", kLabel));  // equal start: no change, file rewritten
    EXPECT_EQ(record("root", kLabel), first);
    EXPECT_TRUE(fs::exists(file_of("root")));

    h.send(session_end("root", "600", "880", kLabel));
    Json second = first;
    second["last-entry"] = "01.01.1970 03:10:00";
    second["last-entry-timestamp"] = "600";
    second["last-session-duration"] = "280";
    EXPECT_EQ(record("root", kLabel), second);
    h.send(session_end("root", "50", "5000", kLabel));
    EXPECT_EQ(record("root", kLabel), second);
    EXPECT_EQ(Json::parse(content(file_of("root"))), h.history());

    // A session joins the counts of the record, and a start beyond the period starts anew.
    h.send(authorization("successed_auth", "daemon", "1000"));
    h.send(session_end("daemon", "1500", "1400"));  // start after end: lookup, nothing found
    h.send(session_end("daemon", "1200", "1300"));
    EXPECT_EQ(record("daemon"), Json::parse(R"({"successed-entries": "1", "since-time": "01.01.1970 03:16:40",
        "since-timestamp": "1000", "last-entry": "01.01.1970 03:20:00", "last-entry-timestamp": "1200",
        "last-session-duration": "100"})"));
    h.send(session_end("daemon", std::to_string(1001 + 2678400), std::to_string(1101 + 2678400)));
    EXPECT_FALSE(record("daemon").contains("successed-entries"));
}

TEST_F(History, TheZeroPeriodFillsOnlyWhatIsUnset) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"since-time": "t", "since-timestamp": "50",
        "last-entry": "e", "last-entry-timestamp": "100", "last-session-duration": "10"}}})");
    LoginHistory& h = open();
    Json before = h.history();
    h.send(session_end("root", "", ""));
    EXPECT_EQ(h.history(), before);

    h.send(session_end("nobody", "", "0"));  // no usable start, nothing in the logs
    EXPECT_EQ(record("nobody"), Json::parse(R"({"since-time": "01.01.1970 03:00:00", "since-timestamp": "0",
        "last-entry": "01.01.1970 03:00:00", "last-entry-timestamp": "0", "last-session-duration": "0"})"));
    // A later session of ordinary time replaces the zero record through the rotation.
    h.send(session_end("nobody", "2678401", "2678500"));
    EXPECT_EQ(record("nobody")["since-timestamp"], "2678401");
    EXPECT_EQ(record("nobody")["last-session-duration"], "99");
}

TEST_F(History, ASessionTimeThatDoesNotConvertEndsTheEventWithAReport) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"since-time": "t", "since-timestamp": "50"}}})");
    LoginHistory& h = open();
    std::string file_before = content(file_of("root"));
    // Dropped, as the daemon counts it: offered again it would fail again.
    EXPECT_EQ(h.send(session_end("root", "abc", "200")), Delivery::Dropped);
    EXPECT_EQ(h.send(session_end("root", "100", "2.5")), Delivery::Dropped);
    ASSERT_EQ(printed.lines().size(), 2u);
    for (const std::string& line : printed.lines())
        EXPECT_EQ(line.rfind("('ModZorvaPrevloginDestination.send()', ValueError(", 0), 0u) << line;
    EXPECT_EQ(content(file_of("root")), file_before);
}

// ---- the session start lookup ------------------------------------------------------------

class Lookup : public History {
protected:
    SessionPeriod find(const std::string& start, const std::string& end, const std::string& user = "root") {
        return find_session_period(session_end(user, start, end), settings.events_logs);
    }
    std::string current() const { return settings.events_logs.current; }
    std::string rotated() const { return settings.events_logs.rotated; }
    std::string previous() const { return settings.events_logs.previous; }
};

std::pair<std::string, std::string> pair_of(const SessionPeriod& p) { return {p.start, p.end}; }
using Period = std::pair<std::string, std::string>;

TEST_F(Lookup, TheEventsOwnTimesNeedNoSearch) {
    put(current(), "{not json \"successed_auth\"\n");
    EXPECT_EQ(pair_of(find("100", "100")), Period("100", "100"));
    EXPECT_EQ(pair_of(find("0", "200")), Period("0", "200"));
    EXPECT_EQ(pair_of(find("", "")), Period("0", "0"));
    EXPECT_EQ(pair_of(find_session_period(MemoryMessage{{"MSG.zorva-context.start_time", ""},
                                                        {"MSG.zorva-context.end_time", "200"}},
                                          settings.events_logs)),
              Period("0", "0"));  // no pid, executable or user: no search
    EXPECT_TRUE(printed.lines().empty());
    EXPECT_THROW(find("abc", "200"), Error);
    EXPECT_THROW(find("300", "2x"), Error);
}

TEST_F(Lookup, TheNewestMatchingLineWinsCurrentLogFirst) {
    put(rotated(), events_line("successed_auth", "150"));
    put(current(), events_line("successed_authorization", "160") + events_line("successed_auth", "170") +
                       events_line("successed_auth", "201") + events_line("successed_auth", "180", "root@corp") +
                       events_line("failed_auth", "190").insert(1, "\"x\": \"successed_auth\", ") +
                       events_line("successed_auth", "195", "root", "77") + "{\"unrelated\": 1}\n");
    EXPECT_EQ(pair_of(find("300", "200")), Period("170", "200"));
    EXPECT_EQ(pair_of(find("", "170")), Period("170", "170"));
    EXPECT_EQ(pair_of(find("", "165")), Period("160", "165"));
    EXPECT_EQ(pair_of(find("", "155")), Period("150", "155"));
    EXPECT_EQ(pair_of(find("", "100")), Period("0", "0"));
    EXPECT_EQ(pair_of(find("", "200", "root@corp")), Period("180", "200"));
    EXPECT_EQ(pair_of(find("", "200", "ROOT")), Period("0", "0"));
    EXPECT_TRUE(printed.lines().empty());

    // Candidates newer than the match that cannot be read (a line cut short by a full disk, a
    // time that is no number) are passed over; the first is reported.
    put(current(), events_line("successed_auth", "170") + "{\"successed_auth\" broken\n" +
                       events_line("successed_auth", "1e3") + events_line("successed_auth", "190").substr(0, 90) +
                       "\n");
    EXPECT_EQ(pair_of(find("", "200")), Period("170", "200"));
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0].rfind("('ModZorvaPrevloginDestination._find_session_period()', ", 0), 0u);
    // With the destination's notice, every later session end that reads past the same lines
    // does not tell them again.
    FaultNotice unreadable;
    printed.clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pair_of(find_session_period(session_end("root", "", "200"), settings.events_logs, nullptr, &unreadable)),
                  Period("170", "200"));
    EXPECT_EQ(printed.lines().size(), 1u);
}

TEST_F(Lookup, ALastLineWithoutItsLineEndIsNotRead) {
    std::string torn = events_line("successed_auth", "190");
    torn.pop_back();
    put(current(), events_line("successed_auth", "170") + torn);
    EXPECT_EQ(pair_of(find("", "200")), Period("170", "200"));
    put(current(), events_line("successed_auth", "170") + torn.substr(0, 40));
    EXPECT_EQ(pair_of(find("", "200")), Period("170", "200"));
    put(rotated(), events_line("successed_auth", "150") + torn);
    put(current(), "");
    EXPECT_EQ(pair_of(find("", "200")), Period("150", "200"));
    EXPECT_TRUE(printed.lines().empty());
}

// The logs are read back from their end; the answers are those of reading them from the
// start and taking the newest candidate line first, under either interpreter.
struct GenerationScope {
    explicit GenerationScope(Generation g) { zorva::set_generation(g); }
    ~GenerationScope() { zorva::set_generation(Generation::Py3); }
};

std::string m(const std::string& unixtime, const std::string& user = "root") {
    return events_line("successed_auth", unixtime, user);
}
// A candidate whose member "pad" makes it `size` bytes longer.
std::string long_m(const std::string& unixtime, size_t size) {
    return m(unixtime).insert(1, "\"pad\": \"" + std::string(size, 'y') + "\", ");
}
std::string filler(size_t size, const std::string& eol = "\n") { return std::string(size - eol.size(), 'x') + eol; }
std::string with_eol(std::string text, const std::string& eol) {
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += eol.size()) text.replace(at, 1, eol);
    return text;
}
std::string torn(std::string line) {
    line.pop_back();
    return line;
}

TEST_F(Lookup, ReadingBackGivesTheAnswersOfReadingForward) {
    enum Report { kNone, kPeriod, kAuthorizations };
    struct Case {
        const char* what;
        std::optional<std::string> rotated, previous;
        std::string current;
        Period expected;
        Report report = kNone;
        std::optional<Generation> only = std::nullopt;  // a case whose line ends differ between interpreters
    };
    const std::string bad_candidate = "{\"successed_auth\" broken\n";
    const Case cases[] = {
        {"several matches: the newest", {}, {}, m("150") + events_line("successed_authorization", "160") + m("170") +
                                                      events_line("failed_auth", "180"), {"170", "200"}},
        {"a match after the end is passed over", {}, {}, m("150") + m("201") + m("199", "bob"), {"150", "200"}},
        {"matches in both logs: the current one's", m("190"), {}, m("150"), {"150", "200"}},
        {"only the rotated log matches", m("140") + m("150"), {}, events_line("failed_auth", "160") + m("170", "bob"),
         {"150", "200"}},
        {"the older log when the rotated is absent", {}, m("130"), events_line("failed_auth", "1"), {"130", "200"}},
        {"the older log is not read after the rotated", "", m("130"), "", {"0", "0"}},
        {"a partial last line in the current log", {}, {}, m("150") + torn(m("170")), {"150", "200"}},
        {"a partial last line in the rotated log", m("140") + torn(m("150")), {}, "", {"140", "200"}},
        {"a partial broken candidate is not read", {}, {}, m("150") + torn(bad_candidate), {"150", "200"}},
        {"a match longer than any buffer", {}, {}, m("150") + long_m("170", 300000) + filler(200000), {"170", "200"}},
        {"a long broken candidate newer than the match is passed over", {}, {},
         m("150") + "{\"successed_auth\" " + std::string(200000, 'z') + "\n", {"150", "200"}, kPeriod},
        {"a broken candidate in the rotated log", m("140") + bad_candidate, {}, m("150", "bob"), {"140", "200"},
         kPeriod},
        {"a broken line that is no candidate", {}, {}, m("150") + "{broken\n", {"150", "200"}},
        {"empty and blank lines", {}, {}, "\n\n" + m("150") + "\n \n\n", {"150", "200"}},
        {"no match, lines of many lengths", m("150", "bob"), {},
         filler(1) + filler(70000) + m("150", "bob") + filler(65536) + filler(2), {"0", "0"}},
        {"no line at all", {}, {}, "", {"0", "0"}},
        {"the current log missing", m("140"), {}, "", {"140", "200"}, kAuthorizations},
        {"CR LF line ends", {}, {}, with_eol(m("150") + m("170") + filler(100), "\r\n"), {"170", "200"}},
        // Under 3 a lone CR ends a line; under 2.7 it is part of the line.
        {"a lone CR (3)", {}, {}, with_eol(m("150") + m("170"), "\r") + filler(10), {"170", "200"}, kNone,
         Generation::Py3},
        {"a lone CR (2.7)", {}, {}, m("150") + with_eol(m("170"), "\r") + filler(10), {"150", "200"}, kPeriod,
         Generation::Py2},
        {"a last line ending in CR (3)", {}, {}, m("150") + with_eol(m("170"), "\r"), {"170", "200"}, kNone,
         Generation::Py3},
        {"a last line ending in CR (2.7)", {}, {}, m("150") + with_eol(m("170"), "\r"), {"150", "200"}, kNone,
         Generation::Py2},
    };
    for (Generation g : {Generation::Py3, Generation::Py2}) {
        GenerationScope scope(g);
        for (const Case& c : cases) {
            if (c.only && *c.only != g) continue;
            SCOPED_TRACE(std::string(c.what) + (g == Generation::Py3 ? " (3)" : " (2.7)"));
            for (const std::string& log : {current(), rotated(), previous()}) fs::remove(log);
            if (c.rotated) put(rotated(), *c.rotated);
            if (c.previous) put(previous(), *c.previous);
            if (c.report != kAuthorizations) put(current(), c.current);
            printed.clear();
            EXPECT_EQ(pair_of(find("", "200")), c.expected);
            const char* label = c.report == kPeriod ? "('ModZorvaPrevloginDestination._find_session_period()', "
                                                     : "('ModZorvaPrevloginDestination.__find_authorizations()', ";
            if (c.report == kNone) {
                EXPECT_EQ(printed.lines(), std::vector<std::string>{});
            } else {
                ASSERT_EQ(printed.lines().size(), 1u);
                EXPECT_EQ(printed.lines()[0].rfind(label, 0), 0u) << printed.lines()[0];
            }
        }
    }
}

// Every place of the first read back's edge in and around the newest matching line, with
// either line end.
TEST_F(Lookup, ALineSplitAcrossReadBlocks) {
    const size_t block = BackwardLineReader::kBlock;
    for (Generation g : {Generation::Py3, Generation::Py2}) {
        GenerationScope scope(g);
        for (const std::string eol : {"\n", "\r\n"}) {
            const std::string match = with_eol(m("150"), eol);
            for (size_t after = block - match.size() - 3; after <= block + 3; ++after) {
                SCOPED_TRACE(std::to_string(after) + " bytes after the match, line end size " +
                             std::to_string(eol.size()) + (g == Generation::Py3 ? " (3)" : " (2.7)"));
                put(current(), with_eol(m("140"), eol) + match + filler(after, eol));
                ASSERT_EQ(pair_of(find("", "200")), Period("150", "200"));
            }
        }
    }
    EXPECT_EQ(printed.lines(), std::vector<std::string>{});
}

// The search reads no further back than kLoginLookBack bytes, the rotated log included: a
// login that lies beyond is not found, as when nothing matches, and the older lines stay unread.
TEST_F(Lookup, TheSearchEndsAtTheLookBack) {
    const size_t look_back = kLoginLookBack;
    const std::string rest = filler(look_back - m("150").size());  // the match first, the log its size
    struct Case {
        const char* what;
        std::string rotated, current;
        Period expected;
    };
    const Case cases[] = {
        {"a current log of the look-back, the match its first line", "", m("150") + rest, {"150", "200"}},
        {"one byte more", "", m("150") + rest + "\n", {"0", "0"}},
        {"further back, a broken line is not read either", "{\"successed_auth\"\n" + m("140"), m("150") + rest + "\n",
         {"0", "0"}},
        {"the rotated log counts too", m("140") + rest.substr(10), filler(10), {"140", "200"}},
        {"one byte more there", m("140") + rest.substr(9), filler(10), {"0", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(rotated(), c.rotated);
        put(current(), c.current);
        EXPECT_EQ(pair_of(find("", "200")), c.expected);
    }
    EXPECT_EQ(printed.lines(), std::vector<std::string>{});
}

// A log that cannot be read on part-way (under 3: bytes that are not UTF-8) gives the lines
// after the failure, read first; the current log's failure is reported and the search goes on
// in the rotated log, the rotated log's in the older one.
TEST_F(Lookup, ALogThatCannotBeReadOnGivesTheLinesAfterTheFailure) {
    const std::string bad = "{\"x\": \"\xff\"}\n";
    struct Case {
        const char* what;
        std::string rotated, current;
        Period expected;
        bool reported;
    };
    const Case cases[] = {
        {"a match after the failure", m("140"), m("150") + bad + m("170"), {"170", "200"}, false},
        {"none after it: the rotated log", m("140"), m("150") + bad + filler(10), {"140", "200"}, true},
        {"the rotated log fails: the older log", m("140") + bad, filler(10), {"130", "200"}, false},
    };
    put(previous(), m("130"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(rotated(), c.rotated);
        put(current(), c.current);
        printed.clear();
        EXPECT_EQ(pair_of(find("", "200")), c.expected);
        if (c.reported) {
            ASSERT_EQ(printed.lines().size(), 1u);
            EXPECT_EQ(printed.lines()[0].rfind("('ModZorvaPrevloginDestination.__find_authorizations()', "
                                               "UnicodeDecodeError('utf-8', ", 0),
                      0u)
                << printed.lines()[0];
        } else {
            EXPECT_EQ(printed.lines(), std::vector<std::string>{});
        }
    }
}

TEST_F(Lookup, TheOlderLogOnlyWhenTheRotatedCannotBeRead) {
    put(previous(), events_line("successed_auth", "120"));
    put(current(), events_line("successed_auth", "170"));
    EXPECT_EQ(pair_of(find("", "150")), Period("120", "150"));  // rotated missing
    put(rotated(), "");
    EXPECT_EQ(pair_of(find("", "150")), Period("0", "0"));
    fs::remove(rotated());
    fs::create_directory(rotated());  // opens, then fails to read
    EXPECT_EQ(pair_of(find("", "150")), Period("120", "150"));
    EXPECT_TRUE(printed.lines().empty());

    fs::remove(current());
    fs::remove(previous());
    EXPECT_EQ(pair_of(find("", "150")), Period("0", "0"));
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0], "('ModZorvaPrevloginDestination.__find_authorizations()', "
                                  "FileNotFoundError(2, \"No such file or directory: '" + current() + "'\"))\n");
}

// A log's place may hold a link or a FIFO: neither is followed nor waited on, and either is
// a log that cannot be read (reported for the current log; the rotated one gives way to the
// older one). Each case runs the lookup in a thread of its own, so that a lookup waiting on
// a FIFO makes the test fail instead of hanging.
TEST_F(Lookup, ALinkOrFifoInALogsPlaceIsALogThatCannotBeRead) {
    struct Case {
        const char* what;
        std::string place;  // the log whose place gets the link or FIFO
        bool fifo;
        Period expected;
        const char* reported;  // what the current log's diagnostic says it is, or nothing
    };
    std::string target = dir.file("elsewhere");
    const Case cases[] = {
        {"FIFO as the current log", current(), true, {"120", "150"}, "a FIFO"},
        {"FIFO as the rotated log", rotated(), true, {"120", "150"}, nullptr},
        {"link as the current log", current(), false, {"120", "150"}, "a symbolic link"},
        {"link as the rotated log", rotated(), false, {"120", "150"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& log : {current(), rotated(), previous(), target}) fs::remove(log);
        put(previous(), events_line("successed_auth", "120"));
        put(target, events_line("successed_auth", "140"));
        if (c.place != current()) put(current(), "");
        if (c.fifo)
            ASSERT_EQ(mkfifo(c.place.c_str(), 0600), 0);
        else
            fs::create_symlink(target, c.place);
        printed.clear();

        auto lookup = std::async(std::launch::async, [&] { return pair_of(find("", "150")); });
        if (lookup.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup waits on the FIFO";
            // A writer that comes and goes frees the waiting open; the read then ends.
            int writer = ::open(c.place.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
        }
        EXPECT_EQ(lookup.get(), c.expected);
        if (c.reported) {
            EXPECT_EQ(printed.lines(),
                      std::vector<std::string>{"('ModZorvaPrevloginDestination.__find_authorizations()', OSError('" +
                                               current() + " is " + c.reported + ", not a regular file'))\n"});
        } else {
            EXPECT_EQ(printed.lines(), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(content(target), events_line("successed_auth", "140"));
}

TEST_F(History, ASessionEndWithoutStartTakesItFromTheEventsLog) {
    put(settings.events_logs.current, events_line("successed_auth", "170"));
    LoginHistory& h = open();
    h.send(session_end("root", "", "200"));
    EXPECT_EQ(record("root")["last-entry-timestamp"], "170");
    EXPECT_EQ(record("root")["last-session-duration"], "30");
}

// A login that this process counted is found however much was logged after it: the log
// holds only other lines, more than the look-back. One counted before the start is sought in
// the log, and not found there.
TEST_F(History, ASessionEndFindsTheLoginThisProcessCounted) {
    LoginHistory& h = open();
    h.send(login("root", "1000"));
    h.send(login("root", "1500", "78"));  // another session's
    put(settings.events_logs.current,
        filler(kLoginLookBack + 4096) + events_line("successed_auth", "1400", "root", "\"78\""));
    h.send(session_end("root", "", "4600"));
    EXPECT_EQ(record("root")["last-entry-timestamp"], "1000");
    EXPECT_EQ(record("root")["last-session-duration"], "3600");
    EXPECT_TRUE(printed.lines().empty()) << ::testing::PrintToString(printed.lines());

    LoginHistory& again = open();
    again.send(session_end("root", "", "4700"));
    EXPECT_EQ(record("root")["last-session-duration"], "3600");  // a start "0" is no newer start
    again.send(login("root", "2000"));
    again.send(session_end("root", "", "2100"));
    EXPECT_EQ(record("root")["last-entry-timestamp"], "2000");
}

TEST(SeenLogins, TheNewestNotAfterTheEndBoundedPerUserAndInTotal) {
    SeenLogins seen;
    auto find = [&](const std::string& user, std::int64_t end, const std::string& pid = "1") {
        return seen.find(pid, "/bin/login", user, end).value_or("none");
    };
    seen.add("1", "/bin/login", "alice", "100");
    seen.add("1", "/bin/login", "alice", "300");
    seen.add("1", "/bin/login", "alice", "200");  // newest seen, though not the latest time
    seen.add("1", "/bin/login", "alice", "1.5");  // no whole number: not kept
    seen.add("1", "/bin/login", "alice", "100");  // offered again: not kept twice
    seen.add("2", "/bin/login", "alice@corp", "250");
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(find("alice", 1000), "200");
    EXPECT_EQ(find("alice", 250), "200");
    EXPECT_EQ(find("alice", 199), "100");
    EXPECT_EQ(find("alice", 99), "none");
    EXPECT_EQ(find("alice", 1000, "2"), "none");
    EXPECT_EQ(find("alice@corp", 1000, "2"), "250");
    EXPECT_EQ(seen.find("1", "/usr/sbin/sshd", "alice", 1000), std::nullopt);

    // One user's many logins push out only her own oldest.
    for (std::size_t i = 0; i < SeenLogins::kPerUser + 5; ++i)
        seen.add("9", "/bin/login", "mallory", std::to_string(i));
    EXPECT_EQ(find("alice", 1000), "200");
    EXPECT_EQ(find("mallory", 4, "9"), "none");
    EXPECT_EQ(find("mallory", 5, "9"), "5");
    EXPECT_EQ(seen.size(), 4 + SeenLogins::kPerUser);
    // In total the oldest go first.
    for (std::size_t i = 0; i < SeenLogins::kTotal; ++i) seen.add("3", "/bin/login", "u" + std::to_string(i), "400");
    EXPECT_EQ(seen.size(), SeenLogins::kTotal);
    EXPECT_EQ(find("alice", 1000), "none");
    EXPECT_EQ(seen.find("3", "/bin/login", "u0", 1000), "400");
}

TEST(SeenLogins, ASessionStillOpenOutlastsTheUsersEndedOnes) {
    SeenLogins seen;
    seen.add("10", "/usr/sbin/sshd", "bob", "100");  // the session that stays open
    // Many short sessions of her own (su to herself), each ended before the next.
    for (int i = 0; i < 3 * static_cast<int>(SeenLogins::kPerUser); ++i) {
        std::string pid = std::to_string(1000 + i);
        seen.add(pid, "/usr/bin/su", "bob", std::to_string(200 + i));
        EXPECT_EQ(seen.find(pid, "/usr/bin/su", "bob", 10000), std::to_string(200 + i));
    }
    EXPECT_EQ(seen.find("10", "/usr/sbin/sshd", "bob", 10000), "100");
    // Sessions that all stay open push out the oldest, as before.
    for (int i = 0; i < static_cast<int>(SeenLogins::kPerUser); ++i)
        seen.add(std::to_string(5000 + i), "/usr/bin/su", "bob", "300");
    EXPECT_EQ(seen.find("10", "/usr/sbin/sshd", "bob", 10000), std::nullopt);
}

// ---- the files ---------------------------------------------------------------------------

TEST_F(History, LoadsOnlyEachFilesOwnMemberWithoutFollowingLinks) {
    std::string outside = dir.file("victim-target");
    put(outside, R"({"daemon": {"no-mandatory-label": {"successed-entries": "9"}}})");
    chmod(outside.c_str(), 0644);
    fs::create_symlink(outside, file_of("daemon"));
    put(file_of("root"), R"({"root": {"a:b:c:d": {"x": 1, "successed-entries": 4}}, "admin": {"forged": {}}})");
    put(file_of("broken"), "{\"broken\": ");
    put(file_of("list"), "[1]");
    put(file_of("ghost"), R"({"ghost": {"no-mandatory-label": {"failed-entries": "2"}}})");
    put(dir.file("hist/xprevlogin-carol"), R"({"carol": {}})");
    put(dir.file("hist/carol"), R"({"carol": {}})");
    fs::create_directory(file_of("dir"));
    ASSERT_EQ(mkfifo(file_of("fifo").c_str(), 0644), 0);
    chmod(file_of("root").c_str(), 0644);
    chmod(file_of("broken").c_str(), 0644);

    LoginHistory& h = open();
    // Files come in the folder's listing order.
    EXPECT_EQ(nlohmann::json::parse(h.history().dump()),
              nlohmann::json::parse(R"({"root": {"a:b:c:d": {"x": 1, "successed-entries": 4}},
                                        "ghost": {"no-mandatory-label": {"failed-entries": "2"}}})"));
    EXPECT_EQ(mode_of(file_of("root")), 0460);
    EXPECT_EQ(mode_of(file_of("ghost")), 0460);  // its account is unknown: reported, mode still set
    EXPECT_EQ(mode_of(file_of("broken")), 0644);
    EXPECT_EQ(mode_of(outside), 0644);
    EXPECT_TRUE(fs::is_symlink(file_of("daemon")));
    std::vector<std::string> labels;
    for (const std::string& line : printed.lines()) labels.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "('ModZorvaPrevloginDestination.__load_data()'"), 4)
        << ::testing::PrintToString(printed.lines());  // broken, list, forged member, ghost's owner

    // Records keep what the file held, unknown keys and numbers included.
    h.send(authorization("successed_auth", "root", "900", "a:b:c:d"));
    EXPECT_EQ(content(file_of("root")),
              R"({"root": {"a:b:c:d": {"x": 1, "successed-entries": "5", "since-time": "01.01.1970 03:15:00", )"
              R"("since-timestamp": "900"}}})");

    // Writing replaces the link; its target is neither written nor handed over.
    h.send(authorization("successed_auth", "daemon", "900"));
    EXPECT_FALSE(fs::is_symlink(file_of("daemon")));
    EXPECT_EQ(content(outside), R"({"daemon": {"no-mandatory-label": {"successed-entries": "9"}}})");
    EXPECT_EQ(mode_of(outside), 0644);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path / "hist")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"carol", "prevlogin-broken", "prevlogin-daemon", "prevlogin-dir",
                                              "prevlogin-fifo", "prevlogin-ghost", "prevlogin-list",
                                              "prevlogin-root", "xprevlogin-carol"}));
}

// A user may write his own history file: one over the bound is reported and never read
// (the sparse one would cost its whole size), and his next update starts his history afresh.
TEST_F(History, AHistoryFileOverTheBoundIsReportedAndNotLoaded) {
    const std::size_t bound = kMaxHistoryFileSize;
    // Valid JSON up to the bound: white space pads it.
    auto padded = [&](const std::string& user, std::size_t size) {
        std::string text = R"({")" + user + R"(": {"no-mandatory-label": {"successed-entries": "7"}}})";
        put(file_of(user), text + std::string(size - text.size(), ' '));
        chmod(file_of(user).c_str(), 0644);
    };
    padded("root", bound + 1);
    padded("admin", bound);
    // Sparse: the size alone tells.
    int fd = ::open(file_of("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bound + 1)), 0);
    close(fd);

    LoginHistory& h = open();
    EXPECT_EQ(h.history(), Json::parse(R"({"admin": {"no-mandatory-label": {"successed-entries": "7"}}})"));
    std::vector<std::string> reports;
    for (const std::string& line : printed.lines())
        if (line.find("larger than") != std::string::npos) reports.push_back(line);
    std::sort(reports.begin(), reports.end());
    auto report = [&](const std::string& user) {
        return "('ModZorvaPrevloginDestination.__load_data()', ValueError('history file " + file_of(user) +
               " is larger than " + std::to_string(bound) + " bytes, more than any history holds: not loaded'))\n";
    };
    EXPECT_EQ(reports, (std::vector<std::string>{report("huge"), report("root")}))
        << ::testing::PrintToString(printed.lines());
    EXPECT_EQ(mode_of(file_of("root")), 0644);  // as a file that is not JSON: left as it was
    EXPECT_EQ(mode_of(file_of("admin")), 0460);

    h.send(authorization("successed_auth", "root", "900"));
    EXPECT_EQ(content(file_of("root")),
              R"({"root": {"no-mandatory-label": {"successed-entries": "1", "since-time": "01.01.1970 03:15:00", )"
              R"("since-timestamp": "900"}}})");
}

// A history that grows to the bound through many labels keeps within it: the oldest label
// (the earliest since-timestamp) goes, and the report holds its record, counts included. A
// label that alone passes the bound (an edited file) stays.
TEST_F(History, AHistoryGrowingPastTheBoundDropsItsOldestLabelAndSaysSo) {
    const std::string real = R"({"successed-entries": "12", "failed-entries": "3", "since-time": )"
                             R"("01.01.1970 03:00:00", "since-timestamp": ")";
    std::string text = R"({"root": {)";
    for (int i = 0; text.size() + 400 < kMaxHistoryFileSize; ++i)
        text += (i ? ", " : "") + ("\"s0:c" + std::to_string(i) + ":0x0:0x0\": ") + real +
                std::to_string(i == 5 ? 50 : 100 + i) + "\"}";
    // 50 bytes short of the bound: a new label's record (some 100 bytes) passes it.
    const std::string pad = R"(, "pad:::": {"since-timestamp": "999", "x": ")";
    text += pad + std::string(kMaxHistoryFileSize - 50 - text.size() - pad.size() - 4, 'y') + "\"}}}";
    ASSERT_EQ(text.size(), kMaxHistoryFileSize - 50);
    put(file_of("root"), text);
    LoginHistory& h = open();
    const std::size_t labels = h.history()["root"].size();
    h.send(authorization("failed_auth", "root", "900", "s0:c1:0x0:0x0"));  // no new label: nothing dropped
    const std::string label = "new:::";
    h.send(authorization("failed_auth", "root", "900", label));
    EXPECT_EQ(h.history()["root"].size(), labels);
    EXPECT_FALSE(h.history()["root"].contains("s0:c5:0x0:0x0"));
    EXPECT_EQ(record("root", label)["failed-entries"], "1");
    EXPECT_LE(content(file_of("root")).size(), kMaxHistoryFileSize);
    EXPECT_EQ(Json::parse(content(file_of("root"))), h.history());
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_EQ(printed.lines()[0],
              "('ModZorvaPrevloginDestination.__write_data()', ValueError('history file " + file_of("root") +
                  " would pass " + std::to_string(kMaxHistoryFileSize) + " bytes: dropped the oldest label "
                  "\\'s0:c5:0x0:0x0\\' " + real + "50\"}'))\n");

    // One label padded to the bound by hand: kept, alone, and every other label dropped.
    put(file_of("root"), R"({"root": {"a:::": {"since-timestamp": "1"}, "big:::": {"pad": ")" +
                             std::string(kMaxHistoryFileSize - 100, 'y') + "\"}}}");
    LoginHistory& padded = open();
    printed.clear();
    padded.send(authorization("failed_auth", "root", "900", "big:::"));
    EXPECT_EQ(padded.history()["root"].size(), 1u);
    EXPECT_EQ(padded.history()["root"]["big:::"]["failed-entries"], "1");
    ASSERT_EQ(printed.lines().size(), 1u);
    EXPECT_NE(printed.lines()[0].find("dropped the oldest label \\'a:::\\'"), std::string::npos) << printed.lines()[0];
}

TEST_F(History, AFileNamingManyOtherUsersIsReportedOnce) {
    std::string text = R"({"a": {}, "root": {"no-mandatory-label": {}})";
    for (int i = 0; i < 1000; ++i) text += ", \"u" + std::to_string(i) + "\": {}";
    put(file_of("root"), text + "}");
    LoginHistory& h = open();
    EXPECT_EQ(h.history(), Json::parse(R"({"root": {"no-mandatory-label": {}}})"));
    std::vector<std::string> reports;
    for (const std::string& line : printed.lines())
        if (line.find("other users") != std::string::npos) reports.push_back(line);
    EXPECT_EQ(reports, std::vector<std::string>{"('ModZorvaPrevloginDestination.__load_data()', ValueError(\"history file " +
                                                file_of("root") + " names 1001 other users, the first 'a'\"))\n"})
        << ::testing::PrintToString(printed.lines());
}

TEST_F(History, AMissingFolderIsReportedAnEmptyOneIsNot) {
    open();
    EXPECT_TRUE(printed.lines().empty());
    settings.files_dir = dir.file("missing");
    settings.file_path = dir.file("missing/prevlogin");
    LoginHistory& h = open();
    ASSERT_EQ(printed.lines().size(), 2u);
    EXPECT_EQ(printed.lines()[0], "('ModZorvaPrevloginDestination.__load_data()', "
                                  "FileNotFoundError(2, \"No such file or directory: '" + dir.file("missing") + "'\"))\n");
    // and what becomes of the files the updates replace
    EXPECT_EQ(printed.lines()[1], "('ModZorvaPrevloginDestination.__load_data()', ValueError(\"no history loaded from "
                                  "prevlogin_files_dir '" + dir.file("missing") + "': each user's file " +
                                  dir.file("missing/prevlogin") + "-<user> is read before its first update, and never "
                                  "replaced unread\"))\n");
    printed.clear();
    // Writing meets the missing folder, a fault that time can fix: a message with an
    // authorization and a session end is held, its change taken back and the fault named once
    // however often it is offered again. Once the folder is there it counts once.
    MemoryMessage both = authorization("successed_auth", "root", "900");
    const MemoryMessage end = session_end("root", "900", "960");
    for (const auto& [name, value] : end.values()) both.set(name, value);
    for (int offer = 0; offer < 3; ++offer) EXPECT_EQ(h.send(both), Delivery::Held) << offer;
    ASSERT_EQ(printed.lines().size(), 1u);
    // The step that makes the folder is named.
    EXPECT_EQ(printed.lines()[0],
              "('ModZorvaPrevloginDestination.__write_data()', FileNotFoundError(2, \"No such file or directory: '" +
                  dir.file("missing/prevlogin-root") + "' (the history folder is missing: systemd-tmpfiles --create "
                  "syslog-ng-mod-zorva.conf makes /var/log/zorva from /usr/lib/tmpfiles.d/syslog-ng-mod-zorva.conf)\"))\n");
    EXPECT_EQ(h.history(), Json::object());

    fs::create_directory(dir.path / "missing");
    EXPECT_EQ(h.send(both), Delivery::Done);
    EXPECT_EQ(record("root"), Json::parse(R"({"successed-entries": "1", "since-time": "01.01.1970 03:15:00",
        "since-timestamp": "900", "last-entry": "01.01.1970 03:15:00", "last-entry-timestamp": "900",
        "last-session-duration": "60"})"));
    EXPECT_EQ(Json::parse(content(dir.file("missing/prevlogin-root"))), h.history());
    EXPECT_EQ(printed.lines().size(), 1u);
}

TEST(HistoryCheck, RemovesMalformedUsersAndLabels) {
    Json history = Json::parse(R"({
        "first": "text",
        "second": {"no-mandatory-label": {}, "a:b:c": {}, "a:b:c:d": "text", ":::": {"k": 1}},
        "third": {"a:b:c:d:e": {}},
        "fourth": {"a:::1": {"since-timestamp": "soon"}, "a:::2": {"successed-entries": "x"},
                   "a:::3": {"failed-entries": [1]}, "a:::4": {"last-entry-timestamp": "1.5"},
                   "a:::5": {"since-timestamp": "99999999999999999999"},
                   "a:::6": {"since-timestamp": "", "failed-entries": " 7 ", "successed-entries": 2.5,
                             "last-entry-timestamp": "-3", "since-time": [], "other": "x"}}})");
    check_history(history);
    // Numbers that int() reads pass, and unset ones; the rest would fail every later event.
    EXPECT_EQ(history, Json::parse(R"({"second": {"no-mandatory-label": {}, ":::": {"k": 1}}, "third": {},
        "fourth": {"a:::6": {"since-timestamp": "", "failed-entries": " 7 ", "successed-entries": 2.5,
                             "last-entry-timestamp": "-3", "since-time": [], "other": "x"}}})"));
}

// A name that no account carries (made up by whoever tries to log in) gets no entry and no
// file; one that has an entry keeps being counted, and its file keeps its owner and mode.
TEST_F(History, NamesWithoutAnAccount) {
    put(file_of("root"), R"({"root": {"no-mandatory-label": {"successed-entries": "1", "since-timestamp": "100"}}})");
    LoginHistory& h = open();
    ASSERT_EQ(chown(file_of("root").c_str(), 4242, 4343), 0);
    ASSERT_EQ(chmod(file_of("root").c_str(), 0604), 0);
    printed.clear();

    h.send(authorization("failed_auth", "ghost", "900"));
    h.send(session_end("ghost@corp", "100", "200"));
    h.send(authorization("failed_auth", "root@CORP", "900"));
    for (int i = 0; i < 100; ++i) h.send(authorization("failed_auth", "ghost" + std::to_string(i), "900"));
    EXPECT_FALSE(h.history().contains("ghost"));
    EXPECT_EQ(h.history().size(), 1u);
    EXPECT_FALSE(fs::exists(file_of("ghost")));
    EXPECT_EQ(record("root")["failed-entries"], "1");
    struct stat st{};
    ASSERT_EQ(lstat(file_of("root").c_str(), &st), 0);
    EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777), std::make_tuple(4242u, 4343u, 0604u));
    // One line for all the failed logins within the minute, and one apart for the session,
    // which no made-up name can hide.
    EXPECT_EQ(printed.lines(), (std::vector<std::string>{
                                   "('ModZorvaPrevloginDestination.__write_data()', "
                                   "KeyError(\"getpwnam(): name not found: 'ghost'\"))\n",
                                   "('ModZorvaPrevloginDestination.__write_data()', "
                                   "KeyError(\"getpwnam(): name not found: 'ghost@corp' (a successful login or a "
                                   "session of a name without an account, not counted)\"))\n"}));

    // Without an account and without a file before: the process's, 0600.
    fs::remove(file_of("root"));
    h.send(authorization("failed_auth", "root@CORP", "901"));
    EXPECT_EQ(mode_of(file_of("root")), 0600);
    // The account named: its owner, group "root", 0640.
    h.send(authorization("failed_auth", "root", "902"));
    EXPECT_EQ(mode_of(file_of("root")), 0640);
}

TEST(ReportThrottle, OneLineAnIntervalTellingHowManyWereHeldBack) {
    using namespace std::chrono;
    ReportThrottle throttle(minutes(1));
    ReportThrottle::Clock::time_point t0{};
    struct Step {
        seconds at;
        std::optional<std::size_t> told;
    } steps[] = {{seconds(0), 0}, {seconds(1), std::nullopt}, {seconds(59), std::nullopt},
                 {seconds(60), 2}, {seconds(61), std::nullopt}, {seconds(500), 1}, {seconds(561), 0}};
    for (const Step& s : steps) EXPECT_EQ(throttle.admit(t0 + s.at), s.told) << s.at.count();
}

TEST_F(History, KeysOutsideAsciiAreEscapedInTheTextNotInTheName) {
    put(file_of("jürgen"), R"({"jürgen": {}})");  // no such account here: counted as it has an entry
    LoginHistory& h = open();
    h.send(authorization("successed_auth", "jürgen", "900", "ü:\"\\:/:\t"));
    EXPECT_EQ(content(file_of("jürgen")),
              R"({"j\u00fcrgen": {"\u00fc:\"\\:/:\t": {"successed-entries": "1", "since-time": "01.01.1970 03:15:00", )"
              R"("since-timestamp": "900"}}})");
}

// Two messages each count an authorization and then have their session step held (the
// history's file system full); offered again once there is room, neither counts twice. Runs in
// a child with a small file system of its own; a machine where no mount can be made fails it.
TEST_F(History, HeldMessagesEachCountTheirAuthorizationOnce) {
    const std::string hist = dir.file("hist");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", hist.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        // The session's user has an entry of three pages: its new file needs three free ones.
        put(file_of("daemon"), R"({"daemon": {"no-mandatory-label": {"pad": ")" + std::string(10000, 'y') + "\"}}}");
        LoginHistory h(settings);
        auto message = [](const std::string& time) {
            MemoryMessage both = authorization("successed_auth", "root", time);
            const MemoryMessage end = session_end("daemon", time, "960");
            for (const auto& [name, value] : end.values()) both.set(name, value);
            return both;
        };
        // All but one page filled: root's file takes it, the session's does not fit.
        const std::string filler = hist + "/filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string page(4096, 'f');
        off_t size = 0;
        while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
        if (ftruncate(fd, size - 4096) != 0) _exit(2);
        const MemoryMessage first = message("900"), second = message("901");
        if (h.send(first) != Delivery::Held) _exit(3);
        // One page more: root's new file replaces the old one, and the session's again does not fit.
        if (ftruncate(fd, size - 2 * 4096) != 0) _exit(4);
        if (h.send(second) != Delivery::Held) _exit(5);
        ::close(fd);
        ::unlink(filler.c_str());
        if (h.send(first) != Delivery::Done || h.send(second) != Delivery::Done) _exit(6);
        _exit(h.history()["root"]["no-mandatory-label"]["successed-entries"] == "2" ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 77) << "no private mount could be made: this test needs root and mount namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2-6: a step was not answered as expected; 7: counted twice";
}

// Every thread's event counts, and the file ends whole.
TEST_F(History, ConcurrentSendsForOneUserCountExactly) {
    LoginHistory& h = open();
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&h, t] {
            for (int i = 0; i < kEach; ++i) {
                h.send(authorization(i % 2 ? "successed_auth" : "failed_auth", "root", std::to_string(1000 + i)));
                if (i % 10 == t) h.send(session_end("root", std::to_string(1000 + i), std::to_string(1100 + i)));
            }
        });
    for (auto& t : threads) t.join();
    Json file = Json::parse(content(file_of("root")));
    EXPECT_EQ(file["root"]["no-mandatory-label"]["successed-entries"], std::to_string(kThreads * kEach / 2));
    EXPECT_EQ(file["root"]["no-mandatory-label"]["failed-entries"], std::to_string(kThreads * kEach / 2));
    EXPECT_EQ(file, h.history());
}

// ---- event parameters ----------------------------------------------------------------

TEST(PrevloginEventParams, RotationPeriodAndDateFormat) {
    struct Case {
        const char* params;
        std::int64_t period;
        const char* format;
        bool recording;
    } cases[] = {
        {"null", kDefaultRotationPeriod, kDefaultDateFormat, false},
        {"{}", kDefaultRotationPeriod, kDefaultDateFormat, false},
        {"[]", kDefaultRotationPeriod, kDefaultDateFormat, false},
        {R"({"rotation_period": 0})", kDefaultRotationPeriod, kDefaultDateFormat, true},
        {R"({"rotation_period": "0"})", 0, kDefaultDateFormat, true},
        {R"({"rotation_period": " -12 ", "date_format_python": ""})", -12, kDefaultDateFormat, true},
        {R"({"rotation_period": 12.9, "date_format_python": "%Y"})", 12, "%Y", true},
        {R"({"rotation_period": true, "other": 1})", 1, kDefaultDateFormat, true},
    };
    for (const Case& c : cases) {
        LoginHistorySettings s;
        Json params = Json::parse(c.params);
        apply_event_params(s, &params);
        EXPECT_EQ(s.rotation_period, c.period) << c.params;
        EXPECT_EQ(s.date_format, c.format) << c.params;
        EXPECT_EQ(s.recording, c.recording) << c.params;
    }
    for (const char* bad : {R"({"rotation_period": "1.5"})", R"({"rotation_period": "10s"})",
                            R"({"rotation_period": [1]})", R"("text")", R"([1])"}) {
        LoginHistorySettings s;
        Json params = Json::parse(bad);
        EXPECT_THROW(apply_event_params(s, &params), Error) << bad;
    }
}

}  // namespace
