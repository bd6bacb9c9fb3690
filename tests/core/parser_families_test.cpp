/*
 * Tests the line readers of several log families: single-pattern lock-out, out-of-memory kill and
 * signature-refusal lines, security policy records, package-manager lines, local-time helpers and
 * print access-log lines. Each reader fills a RecordingMessage, which stores pairs in an inner
 * MemoryMessage and also records every write in order, so a case can check both the verdict and
 * the exact sequence of pairs, including those left behind by a failure. The Diagnostics fixture
 * points the diagnostic sink at a global string and detaches it afterwards, so tests can compare
 * exactly what a reader printed. Time-dependent cases fix the process zone with test::LocalZone
 * for the scope of a case.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/diag.h"
#include "system/local_time.h"
#include "parsers/package_log_reader.h"
#include "parsers/print_log_reader.h"
#include "parsers/security_policy_reader.h"
#include "parsers/single_pattern_readers.h"
#include "test_support.h"

using namespace zorva;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of writes, which the catalogue filters never see but the pairs' readers do.
class RecordingMessage final : public Message {
public:
    // The default unixtime and ISO date equal kUnix and kIso below, so readers that copy the
    // message's time produce pairs the cases can compare against those constants. The three fields
    // go straight into the inner store and never appear in writes, so writes holds only what the
    // reader wrote.
    explicit RecordingMessage(std::string text, std::string unixtime = "1709604367",
                              std::string isodate = "2024-03-05T05:06:07+03:00") {
        values_.set("MESSAGE", text);
        values_.set("UNIXTIME", unixtime);
        values_.set("ISODATE", isodate);
    }
    std::string_view read(Field field, As as = As::Text) const override { return values_.read(field, as); }
    // Each write is appended before it is forwarded, so a field written twice shows up twice in
    // writes while get returns only the last value.
    void write(Field field, std::string_view value) override {
        writes.emplace_back(std::string(field.name()), std::string(value));
        values_.write(field, value);
    }
    void set_pri(int pri) override { values_.set_pri(pri); }
    std::string get(std::string_view name) const { return values_.get(name); }
    // Goes through write, so values a test sets by hand are recorded too; a test must clear writes
    // afterwards to check only the reader's pairs.
    void set(std::string_view name, std::string_view value) { write(Field(name), value); }

    Pairs writes;

private:
    MemoryMessage values_;
};

// Collects every line the diagnostic sink receives. It is only cleared in SetUp or by a test
// itself, so within one test it holds the output of all earlier reads.
std::string g_printed;
void capture(std::string_view line) { g_printed += line; }

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        g_printed.clear();
        set_diagnostic_sink(capture);
    }
    // Resetting the sink to nullptr keeps tests outside this fixture from appending to g_printed.
    void TearDown() override { set_diagnostic_sink(nullptr); }
};

struct LineCase {
    const char* name;
    std::string line;
    Verdict verdict;
    Pairs pairs;  // every write, in order
};

// Builds a fresh RecordingMessage for each case, so writes never carry from one case into the
// next. The auto parameter accepts any reader type with a const read(Message&).
void expect_cases(const auto& reader, const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMessage msg(c.line);
        EXPECT_EQ(reader.read(msg), c.verdict);
        EXPECT_EQ(msg.writes, c.pairs);
    }
}

// 1709604367 is 2024-03-05T02:06:07Z: 2024-01-01 is 1704067200, plus 64 days gives 1709596800,
// plus 7567 seconds (2:06:07). Shown three hours ahead, that is 05:06:07+03:00.
const std::string kUnix = "1709604367";
const std::string kIso = "2024-03-05T05:06:07+03:00";

}  // namespace

// ---------------------------------------------------------------- single-pattern families

using SinglePatternFamilies = Diagnostics;

// The match ends at the end of the text or before one final line feed. "\r\n", a trailing blank or
// a second line rejects, and the key word must be on the first line. Captures stay text, so the
// tally "04" keeps its zero.
TEST_F(SinglePatternFamilies, PamLockoutLines) {
    PamLockoutReader reader;
    const std::string line = "pam_tally2(sshd:auth): user alice (1001) tally 04, deny 3";
    const Pairs alice{{"pam.type", "BLOCKED_BY_TALLY"}, {"pam.user", "alice"}, {"pam.uid", "1001"},
                      {"pam.tally", "04"},              {"pam.deny", "3"},     {"pam.unixtime", kUnix},
                      {"pam.time", kIso}};
    expect_cases(reader, {
        {"lock-out line, leading zero kept", line, Verdict::Classify, alice},
        {"one line feed after deny", line + "\n", Verdict::Classify, alice},
        {"carriage return and line feed", line + "\r\n", Verdict::Reject, {}},
        {"trailing blank", line + " ", Verdict::Reject, {}},
        {"second line", line + "\nmore", Verdict::Reject, {}},
        {"user name with a blank", "pam_tally2: user al ice (1001) tally 4, deny 3", Verdict::Reject, {}},
        {"key word on the second line", "sshd: something\n" + line, Verdict::Reject, {}},
        {"empty message", "", Verdict::Reject, {}},
    });
    // A line that simply does not match prints nothing; only failures reach the sink.
    EXPECT_EQ(g_printed, "");
}

// The uid after "UID:" must be followed by further text. A name holding ") " is captured whole,
// and text after the first line does not stop a match.
TEST_F(SinglePatternFamilies, OutOfMemoryKillLines) {
    OomKillReader reader;
    const std::string head = "[ 1234.5678] Out of memory: Killed process 4242 ";
    auto oom = [&](std::string pid, std::string exe, std::string uid) {
        return Pairs{{"oom.type", "PROCESS_OUT_OF_RAM"}, {"oom.pid", pid},        {"oom.exe", exe},
                     {"oom.uid", uid},                   {"oom.unixtime", kUnix}, {"oom.time", kIso}};
    };
    expect_cases(reader, {
        {"kill line", head + "(firefox) total-vm:1024kB, anon-rss:512kB, UID:1000 pgtables:8kB oom_score_adj:0",
         Verdict::Classify, oom("4242", "firefox", "1000")},
        {"digits after UID: end the line", head + "(firefox) total-vm:1024kB, UID:1000", Verdict::Reject, {}},
        {"UID: followed by a blank", head + "(firefox) total-vm:1024kB, UID: pgtables:8kB", Verdict::Classify,
         oom("4242", "firefox", "")},
        {"UID: after the parenthesis and one blank", head + "(firefox) UID:1000 x", Verdict::Reject, {}},
        {"name containing ') '", head + "(web) content) rss:1kB UID:0 x", Verdict::Classify,
         oom("4242", "web) content", "0")},
        {"further lines after a match", head + "(a) b UID:7 c\nnext line", Verdict::Classify, oom("4242", "a", "7")},
        {"kill on the second line", "kernel: oom\n" + head + "(a) b UID:7 c", Verdict::Reject, {}},
    });
}

// One blank separates the path from "uid=", and the last "uid=" on the line decides the path's
// end, so a path may hold blanks and even id-like text.
TEST_F(SinglePatternFamilies, SignatureRefusalLines) {
    SignatureRefusalReader reader;
    auto digsig = [&](std::string path, std::string uid, std::string gid) {
        return Pairs{{"digsig.type", "UNSIGNED_BINARY"}, {"digsig.path", path},       {"digsig.uid", uid},
                     {"digsig.gid", gid},                {"digsig.unixtime", kUnix}, {"digsig.time", kIso}};
    };
    expect_cases(reader, {
        {"refusal", "kernel: DIGSIG: ERROR: bad signature: path=/usr/bin/tool uid=1000 gid=1001 pid=7",
         Verdict::Classify, digsig("/usr/bin/tool", "1000", "1001")},
        {"path with blanks", "DIGSIG: ERROR: denied: path=/opt/my tool/run uid=0 gid=0", Verdict::Classify,
         digsig("/opt/my tool/run", "0", "0")},
        {"two blanks before uid=", "DIGSIG: ERROR: denied: path=/bin/x  uid=0 gid=0", Verdict::Reject, {}},
        {"no colon after ERROR", "DIGSIG: ERROR path=/bin/x uid=0 gid=0", Verdict::Reject, {}},
        {"further lines", "DIGSIG: ERROR: x: path=/a uid=1 gid=2\nuid=3", Verdict::Classify, digsig("/a", "1", "2")},
        // The last "uid=" is taken: whole, the kernel's own ids follow the path and win...
        {"path holding uid=0", "DIGSIG: ERROR: denied: path=/tmp/x uid=0 gid=0 y uid=1000 gid=1000",
         Verdict::Classify, digsig("/tmp/x uid=0 gid=0 y", "1000", "1000")},
        // ...but the kernel cuts a line at about 1 KiB: a padded path pushes its ids off the line,
        // and the ids the path holds are read as the sender's (a limit the documentation states).
        {"padded path cut before the kernel's ids",
         ("DIGSIG: ERROR: denied: path=/tmp/x uid=0 gid=0 " + std::string(1024, 'y')).substr(0, 1024),
         Verdict::Classify, digsig("/tmp/x", "0", "0")},
    });
}

// A line that cannot be decoded, and one beyond 1,280 bytes: real lines of these families are
// short, and only a user can log a longer one, which could cost the pattern a power of its
// length. Both are printed with the family's label and read as of no kind.
TEST_F(SinglePatternFamilies, FailuresArePrintedWithTheFamilyLabel) {
    const PamLockoutReader pam;
    const OomKillReader oom;
    const SignatureRefusalReader digsig;
    struct {
        const SinglePatternReader& reader;
        const char* label;
        std::string line;  // of the family
    } cases[] = {
        {pam, "ModZorvaPamParser.parse()", "pam_tally2(sshd:auth): user alice (1001) tally 4, deny 3"},
        {oom, "ModZorvaOomParser.parse()", "Out of memory: Killed process 4242 (firefox) total-vm:1kB, UID:1000 x"},
        {digsig, "ModZorvaDigsigParser.parse()", "DIGSIG: ERROR: bad signature: path=/usr/bin/tool uid=1000 gid=1001"},
    };
    // Each family receives the same undecodable line, then one of its own lines padded at the
    // front to exactly 1280 and 1281 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string label = std::string("('") + c.label + "', ";
        g_printed.clear();
        // "pam_tally " is ten bytes, so the 0xff byte sits at offset 10, giving the 10 and 11 the
        // decode error reports.
        RecordingMessage bad("pam_tally \xff");
        EXPECT_EQ(c.reader.read(bad), Verdict::Reject);
        EXPECT_TRUE(bad.writes.empty());
        EXPECT_EQ(g_printed, label + "UnicodeDecodeError('utf-8', b'pam_tally \\xff', 10, 11, 'invalid start byte'))\n");
        for (size_t size : {size_t{1280}, size_t{1281}}) {
            g_printed.clear();
            // Padding with 'x' in front keeps the family line intact at the end, so only the total
            // length changes between the two sizes.
            RecordingMessage msg(std::string(size - c.line.size(), 'x') + c.line);
            EXPECT_EQ(c.reader.read(msg), size == 1280 ? Verdict::Classify : Verdict::Reject);
            if (size == 1280) {
                EXPECT_EQ(g_printed, "");
                continue;
            }
            EXPECT_TRUE(msg.writes.empty());
            // rfind with position 0 returning 0 is a prefix test: the printed line must start with
            // the family label and the pattern error.
            EXPECT_EQ(g_printed.rfind(label + "RuntimeError(\"pattern ", 0), 0u) << g_printed;
            EXPECT_NE(g_printed.find("could not decide a text of 1281 bytes within its limits; taken as not matching"),
                      std::string::npos)
                << g_printed;
        }
    }
}

// In the default generation the reader's digit class accepts U+0661, so the uid is captured as
// those two bytes.
TEST_F(SinglePatternFamilies, DigitClassesFollowTheInterpreter) {
    // U+0661, ARABIC-INDIC DIGIT ONE: a digit under 3 only
    const std::string line = "pam_tally2: user alice (\xd9\xa1) tally 4, deny 3";
    {
        RecordingMessage msg(line);
        EXPECT_EQ(PamLockoutReader().read(msg), Verdict::Classify);
        EXPECT_EQ(msg.get("pam.uid"), "\xd9\xa1");
    }
    // The generation is global, so it is set back to Py3 before the test ends to keep later tests
    // on the default classes.
    set_generation(Generation::Py2);
    PamLockoutReader reader;  // compiled with the generation's classes
    RecordingMessage msg(line);
    EXPECT_EQ(reader.read(msg), Verdict::Reject);
    RecordingMessage bad("pam_tally \xff");
    EXPECT_EQ(reader.read(bad), Verdict::Reject);
    set_generation(Generation::Py3);
    // The Py2 generation prints the decode error in its own form, with the codec named 'utf8' and
    // the text shown without a b prefix. The rejected Arabic-digit line adds nothing, so this is
    // the only printed line.
    EXPECT_EQ(g_printed,
              "('ModZorvaPamParser.parse()', UnicodeDecodeError('utf8', 'pam_tally \\xff', 10, 11, 'invalid start byte'))\n");
}

// ---------------------------------------------------------------- security policy

namespace {
// The writer lambda captures this, so a LogCapture must outlive every reader given its writer.
// Each logged line keeps its syslog priority and text.
struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;
    SystemLogWriter writer() {
        return [this](int priority, std::string_view text) { lines.emplace_back(priority, std::string(text)); };
    }
};
}  // namespace

TEST(SecurityPolicy, RecordsAndTheirFailures) {
    LogCapture log;
    SecurityPolicyReader reader(log.writer());
    // Pairs come in a fixed order: type, exe, state, unixtime, time, and user only when the record
    // has one, written last.
    auto policy = [&](std::string type, std::string exe, std::string state, std::optional<std::string> user) {
        Pairs p{{"safepolicy.type", type},
                {"safepolicy.exe", exe},
                {"safepolicy.state", state},
                {"safepolicy.unixtime", kUnix},
                {"safepolicy.time", kIso}};
        if (user) p.emplace_back("safepolicy.user", *user);
        return p;
    };
    struct Case {
        const char* name;
        std::string line;
        Pairs pairs;
        // A non-null logged text marks a case that must be rejected with exactly that one line
        // logged and no pairs written.
        const char* logged;  // nullptr: Classify and nothing logged
    } cases[] = {
        {"full record", "zorva-usb-control: script=zorva-usb-control status=enabled user=alice",
         policy("ZORVA_USB_CONTROL", "zorva-usb-control", "enabled", "alice"), nullptr},
        {"status wins over res", "script=zorva-ssh-lock res=0 status=locked",
         policy("ZORVA_SSH_LOCK", "zorva-ssh-lock", "locked", std::nullopt), nullptr},
        {"res alone", "script=zorva-ssh-lock res=0", policy("ZORVA_SSH_LOCK", "zorva-ssh-lock", "0", std::nullopt),
         nullptr},
        {"empty status still wins", "script=zorva-secdel status= res=1",
         policy("ZORVA_SECDEL", "zorva-secdel", "", std::nullopt), nullptr},
        {"empty user", "script=zorva-secdel status=on user=", policy("ZORVA_SECDEL", "zorva-secdel", "on", ""),
         nullptr},
        {"last of a repeated key", "script=zorva-secdel status=on status=off",
         policy("ZORVA_SECDEL", "zorva-secdel", "off", std::nullopt), nullptr},
        {"quoted user cut at the blank", "script=zorva-mic-control status=1 user=\"John Smith\"",
         policy("ZORVA_MIC_CONTROL", "zorva-mic-control", "1", "\"John"), nullptr},
        {"Unicode blanks separate tokens", "\t script=zorva-password-policy\xc2\xa0status=on\xe3\x80\x80user=\xd0\xb8 ",
         policy("ZORVA_PASSWORD_POLICY", "zorva-password-policy", "on", "\xd0\xb8"), nullptr},
        {"no pair at all", "zorva-usb-control started", {}, "failed to parse safepolicy record: missing key 'script'"},
        {"no state", "script=zorva-usb-control user=bob", {}, "failed to parse safepolicy record: failed to get state field"},
        {"unknown tool before missing state", "script=zorva-nope user=bob", {},
         "failed to parse safepolicy record: unknown script type: zorva-nope"},
        {"tool names match exactly", "script=ZORVA-USB-CONTROL status=1", {},
         "failed to parse safepolicy record: unknown script type: ZORVA-USB-CONTROL"},
        {"trailing character", "script=zorva-usb-control2 status=1", {},
         "failed to parse safepolicy record: unknown script type: zorva-usb-control2"},
        {"two '=' under an unread key", "script=zorva-secdel status=on note=a=b", {},
         "failed to parse safepolicy record: malformed key-value pair: note=a=b"},
        {"undecodable", "script=\xff status=on", {},
         "failed to parse safepolicy record: 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
        {"cut sequence", "script=zorva-secdel status=\xe2\x82", {},
         "failed to parse safepolicy record: 'utf-8' codec can't decode bytes in position 27-28: unexpected end of data"},
    };
    // Reject must coincide with exactly one LOG_ERR line; a classified record must log nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        RecordingMessage msg(c.line);
        EXPECT_EQ(reader.read(msg), c.logged ? Verdict::Reject : Verdict::Classify);
        EXPECT_EQ(msg.writes, c.pairs);
        if (c.logged) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].first, LOG_ERR);
            EXPECT_EQ(log.lines[0].second, c.logged);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

// The table holds 31 names, all starting "zorva-": 14 "-control", 13 "-lock" and 4 others, adding
// up to 31. type_of turns each dash into an underscore and upper-cases the rest, as in
// "zorva-ssh-lock" to "ZORVA_SSH_LOCK", and returns nullopt for a name not in the table.
TEST(SecurityPolicy, ToolTable) {
    const auto& tools = SafePolicy::tools();
    ASSERT_EQ(tools.size(), 31u);
    int control = 0, lock = 0, other = 0;
    for (const auto& t : tools) {
        ASSERT_EQ(t.rfind("zorva-", 0), 0u) << t;
        if (t.ends_with("-control")) ++control;
        else if (t.ends_with("-lock")) ++lock;
        else ++other;
        std::string code = t;
        // toupper is given an unsigned char, since passing a negative char is undefined.
        for (char& c : code) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(SafePolicy::type_of(t), code);
    }
    EXPECT_EQ(control, 14);
    EXPECT_EQ(lock, 13);
    EXPECT_EQ(other, 4);
    EXPECT_EQ(SafePolicy::type_of("zorva-usb"), std::nullopt);
}

TEST(SecurityPolicy, FailedWriteIsLoggedAndKeepsEarlierPairs) {
    // Returns a fixed record for MESSAGE and empty text for every other field, and throws when the
    // state is written. The reader must catch that, log the error's text and reject.
    struct RefusingMessage final : Message {
        std::string_view read(Field field, As = As::Text) const override {
            return field.name() == "MESSAGE" ? "script=zorva-secdel status=on" : "";
        }
        void write(Field field, std::string_view) override {
            if (field.name() == "safepolicy.state") throw Error(PyError{"TypeError", {PyArg::native("refused")}, {}});
            ++written;
        }
        void set_pri(int) override {}
        int written = 0;
    } msg;
    LogCapture log;
    EXPECT_EQ(SecurityPolicyReader(log.writer()).read(msg), Verdict::Reject);
    // Type and exe are written before the state, so two pairs got through before the throw and
    // remain.
    EXPECT_EQ(msg.written, 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "failed to parse safepolicy record: refused");
}

// ---------------------------------------------------------------- package manager

using PackageLog = Diagnostics;

TEST_F(PackageLog, RecordsInAZoneThreeHoursAhead) {
    // "<+03>-3" is a POSIX zone three hours east of UTC, so the line's 05:06:07 maps back to
    // kUnix.
    zorva::test::LocalZone zone("<+03>-3");
    PackageLogReader reader;
    auto dpkg = [](std::string status, std::string package) {
        return Pairs{{"dpkg.status", status}, {"dpkg.package", package}, {"dpkg.unixtime", "1709604367"},
                     {"dpkg.time", "2024-03-05T05:06:07+03:00"}};
    };
    const std::string at = "2024-03-05 05:06:07 ";
    // The line splits on single spaces. A third word of exactly "status" is followed by the state
    // and then the package; any other word is itself the status. The package is the text before
    // its first colon, so two spaces leave an empty package, and an empty first field from a
    // leading colon also gives an empty package.
    expect_cases(reader, {
        {"status record", at + "status installed libc6:amd64 2.36-9", Verdict::Classify, dpkg("installed", "libc6")},
        {"action record", at + "install nginx:amd64 <none> 1.24.0", Verdict::Classify, dpkg("install", "nginx")},
        {"package without colon", at + "remove nginx", Verdict::Classify, dpkg("remove", "nginx")},
        {"several colons", at + "upgrade a:b:c", Verdict::Classify, dpkg("upgrade", "a")},
        {"leading colon", at + "upgrade :b", Verdict::Classify, dpkg("upgrade", "")},
        {"other letter case is an action", at + "Status installed x", Verdict::Classify, dpkg("Status", "installed")},
        {"status with more attached", at + "status: installed x", Verdict::Classify, dpkg("status:", "installed")},
        {"two spaces", at + "install  nginx", Verdict::Classify, dpkg("install", "")},
        {"lenient widths", "2024-3-5 5:6:7 configure x", Verdict::Classify, dpkg("configure", "x")},
    });
    EXPECT_EQ(g_printed, "");
}

// These lines fail before any time is read, so the printed IndexError is the only output. Pairs
// written before the missing word stay: "status installed" has already written its state when the
// package is missing.
TEST_F(PackageLog, ReadFailuresArePrintedAndRejected) {
    PackageLogReader reader;
    const std::string index_error = "('ModZorvaDpkgParser.parse()', IndexError('list index out of range'))\n";
    struct Case {
        const char* name;
        std::string line;
        Pairs pairs;
        std::string printed;
    } cases[] = {
        {"fewer than two spaces", "2024-03-05 05:06:07", {}, index_error},
        {"status without package", "2024-03-05 05:06:07 status installed", {{"dpkg.status", "installed"}},
         index_error},
        {"status alone", "2024-03-05 05:06:07 status", {}, index_error},
        {"action alone", "2024-03-05 05:06:07 install", {{"dpkg.status", "install"}}, index_error},
        {"undecodable", "2024-03-05 05:06:07 install \xc3(", {},
         "('ModZorvaDpkgParser.parse()', UnicodeDecodeError('utf-8', b'2024-03-05 05:06:07 install \\xc3(', 28, 29, "
         "'invalid continuation byte'))\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_printed.clear();
        RecordingMessage msg(c.line);
        EXPECT_EQ(reader.read(msg), Verdict::Reject);
        EXPECT_EQ(msg.writes, c.pairs);
        EXPECT_EQ(g_printed, c.printed);
    }
}

// Time errors are not caught and printed: they escape read as Error after the status and package
// pairs are written, and g_printed stays empty.
TEST_F(PackageLog, LineTimeFailuresLeaveAfterTheWordPairs) {
    zorva::test::LocalZone zone("UTC0");
    PackageLogReader reader;
    struct Case {
        const char* name;
        std::string line;
        Pairs pairs;
        std::string error;
    } cases[] = {
        {"month 13", "2024-13-01 05:06:07 install x", {{"dpkg.status", "install"}, {"dpkg.package", "x"}},
         "ValueError(\"time data '2024-13-01 05:06:07' does not match format '%Y-%m-%d %H:%M:%S'\")"},
        {"February 30", "2023-02-30 05:06:07 install x", {{"dpkg.status", "install"}, {"dpkg.package", "x"}},
         "ValueError('day is out of range for month')"},
        {"leap second", "2024-03-05 05:06:60 install x", {{"dpkg.status", "install"}, {"dpkg.package", "x"}},
         "ValueError('second must be in 0..59')"},
        {"three digits of seconds", "2024-03-05 05:06:075 install x",
         {{"dpkg.status", "install"}, {"dpkg.package", "x"}}, "ValueError('unconverted data remains: 5')"},
        {"leading space", " 2024-03-05 05:06:07 install x",
         {{"dpkg.status", "05:06:07"}, {"dpkg.package", "install"}},
         "ValueError(\"time data ' 2024-03-05' does not match format '%Y-%m-%d %H:%M:%S'\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMessage msg(c.line);
        try {
            reader.read(msg);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            // python_repr renders the error as the interpreter would print it, which is what each
            // case's text is written against.
            EXPECT_EQ(python_repr(e.value()), c.error);
        }
        EXPECT_EQ(msg.writes, c.pairs);
    }
    EXPECT_EQ(g_printed, "");
}

TEST_F(PackageLog, OldPairsAreReplacedAndTheLineTimeWinsOverUnixtime) {
    // "<-05>5" is five hours west of UTC. The line's 2024-01-02 03:04:05 is 08:04:05Z, which is
    // 1704067200 plus 86400 plus 29045, giving 1704182645. This replaces the message's own
    // UNIXTIME of 999.5.
    zorva::test::LocalZone zone("<-05>5");
    RecordingMessage msg("2024-01-02 03:04:05 purge old-pkg", "999.5", "1970-01-01T00:16:39.500000+00:00");
    // Pairs set before reading must be overwritten by the reader, not merged, so the stale status
    // and unixtime have to vanish.
    msg.set("dpkg.status", "stale");
    msg.set("dpkg.unixtime", "1");
    msg.writes.clear();
    EXPECT_EQ(PackageLogReader().read(msg), Verdict::Classify);
    EXPECT_EQ(msg.get("dpkg.status"), "purge");
    EXPECT_EQ(msg.get("dpkg.unixtime"), "1704182645");
    EXPECT_EQ(msg.get("dpkg.time"), "2024-01-02T03:04:05-05:00");
}

// ---------------------------------------------------------------- local time

TEST(LocalTime, IsoFormWithOffsetAndOptionalFraction) {
    // A fraction appears only when microseconds are nonzero and is always six digits. An instant
    // before 1970 with a positive fraction, {-1, 500000}, is half a second before the epoch.
    struct Case {
        const char* tz;
        EpochInstant at;
        const char* text;
    } cases[] = {
        {"UTC0", {0, 0}, "1970-01-01T00:00:00+00:00"},
        {"UTC0", {1700000000, 123000}, "2023-11-14T22:13:20.123000+00:00"},
        {"<+0530>-5:30", {1700000000, 0}, "2023-11-15T03:43:20+05:30"},
        {"<-0330>3:30", {1700000000, 1}, "2023-11-14T18:43:20.000001-03:30"},
        {"UTC0", {-1, 500000}, "1969-12-31T23:59:59.500000+00:00"},
        // daylight saving: the offset of the instant itself
        {"CET-1CEST,M3.5.0,M10.5.0/3", {1719835200, 0}, "2024-07-01T14:00:00+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {1704110400, 0}, "2024-01-01T13:00:00+01:00"},
    };
    for (const auto& c : cases) {
        zorva::test::LocalZone zone(c.tz);
        EXPECT_EQ(local_iso_time(c.at), c.text) << c.tz;
    }
}

// The seconds kept per thread answer for their own second and zone only: neighbouring
// seconds, seconds that share a place, and a zone changed between calls.
TEST(LocalTime, RecentSecondsKeptPerZone) {
    // Each second is asked twice per zone, and the zones alternate over two rounds. A result kept
    // for one second or zone must therefore never answer for a neighbouring second or for the
    // other zone.
    const std::int64_t base = 1733990400;  // 2024-12-12T08:00:00Z
    struct Case {
        std::int64_t at;
        const char* utc;
        const char* moscow;
    } cases[] = {
        {base, "2024-12-12T08:00:00+00:00", "2024-12-12T11:00:00+03:00"},
        {base + 1, "2024-12-12T08:00:01+00:00", "2024-12-12T11:00:01+03:00"},
        {base + 16, "2024-12-12T08:00:16+00:00", "2024-12-12T11:00:16+03:00"},
        {base + 32, "2024-12-12T08:00:32+00:00", "2024-12-12T11:00:32+03:00"},
        {-16, "1969-12-31T23:59:44+00:00", "1970-01-01T02:59:44+03:00"},
        {0, "1970-01-01T00:00:00+00:00", "1970-01-01T03:00:00+03:00"},
    };
    for (int round = 0; round < 2; ++round) {
        {
            zorva::test::LocalZone zone("UTC0");
            for (int pass = 0; pass < 2; ++pass)
                for (const auto& c : cases) EXPECT_EQ(local_iso_second(c.at), c.utc) << c.at;
        }
        zorva::test::LocalZone zone("MSK-3");
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& c : cases) EXPECT_EQ(local_iso_second(c.at), c.moscow) << c.at;
    }
}

// Fractions are rounded to microseconds with ties to even, so 0.0000005 gives 0. Negative values
// floor the seconds: -1.5 is -2 seconds plus 500000 microseconds. Surrounding whitespace and
// exponent forms are accepted, while empty text, "inf", hex and a second dot give nullopt.
TEST(LocalTime, EpochText) {
    struct Case {
        const char* text;
        std::optional<std::pair<long long, int>> at;
    } cases[] = {
        {"1700000000", std::pair{1700000000LL, 0}},
        {"1700000000.123", std::pair{1700000000LL, 123000}},
        {" 12.5\n", std::pair{12LL, 500000}},
        {"-1.5", std::pair{-2LL, 500000}},
        {"1e3", std::pair{1000LL, 0}},
        {"0.0000005", std::pair{0LL, 0}},  // ties go to even
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"inf", std::nullopt},
        {"0x10", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_epoch(c.text);
        ASSERT_EQ(got.has_value(), c.at.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->seconds, c.at->first) << c.text;
            EXPECT_EQ(got->microseconds, c.at->second) << c.text;
        }
    }
}

// ---------------------------------------------------------------- printing

using PrintLog = Diagnostics;

TEST_F(PrintLog, AccessLogLines) {
    PrintLogReader reader;
    auto line = [](std::string group, std::string user, std::string op, std::string tail = "successful-ok",
                   std::string offset = "+0300") {
        // Builds an access-log line in which only the group, user, operation, status tail and zone
        // offset vary; the clock time matches kIso in +0300.
        return "localhost " + group + " " + user + " [05/Mar/2024:05:06:07 " + offset +
               "] \"POST /printers/Office HTTP/1.1\" 200 1342 " + op + " " + tail;
    };
    // A group or user of a single "-" is written as empty text, and group and user are always the
    // last two pairs.
    auto printing = [](std::string type, std::string group, std::string user, std::string success = "successful-ok") {
        return Pairs{{"printing.type", type},         {"printing.product_name", "/printers/Office"},
                     {"printing.success", success},   {"printing.unixtime", kUnix},
                     {"printing.time", kIso},         {"printing.group", group},
                     {"printing.user", user}};
    };
    // The operation is found anywhere in its word, and Create-Job wins when both names appear.
    // Lines of other shapes, including a leading blank or a non-digit size, still classify but
    // write no pairs.
    expect_cases(reader, {
        {"job created, no group or user", line("-", "-", "Create-Job"), Verdict::Classify,
         printing("JOB_CREATED", "", "")},
        {"document sent by a user", line("lp", "alice", "Send-Document"), Verdict::Classify,
         printing("SEND_DOCUMENT", "lp", "alice")},
        {"dashes that are names", line("--", "-bob", "Send-Document"), Verdict::Classify,
         printing("SEND_DOCUMENT", "--", "-bob")},
        {"operation inside a longer word", line("-", "-", "xCreate-Jobx"), Verdict::Classify,
         printing("JOB_CREATED", "", "")},
        {"both names", line("-", "-", "Send-Document+Create-Job"), Verdict::Classify,
         printing("JOB_CREATED", "", "")},
        {"status followed by a number", line("-", "-", "Create-Job", "successful-ok 12"), Verdict::Classify,
         printing("JOB_CREATED", "", "", "successful-ok ")},
        {"zone west of UTC", line("-", "carol", "Create-Job", "successful-ok", "-0500"), Verdict::Classify,
         printing("JOB_CREATED", "", "carol")},
        {"other operation", line("-", "-", "Print-Job"), Verdict::Reject, {}},
        {"other letter case", line("-", "-", "create-job"), Verdict::Reject, {}},
        {"leading blanks", " " + line("-", "-", "Create-Job"), Verdict::Classify, {}},
        {"size not digits",
         "localhost - - [05/Mar/2024:05:06:07 +0300] \"POST /printers/Office HTTP/1.1\" 200 big Create-Job ok",
         Verdict::Classify, {}},
        {"not an access-log line", "cupsd started", Verdict::Classify, {}},
    });
    EXPECT_EQ(g_printed, "");
}

TEST_F(PrintLog, InvalidUtf8GoesOnUnchanged) {
    // ED A0 80 would encode a surrogate, which the decoder refuses at offset 9. The line is
    // printed as a decode error, yet it still classifies with no pairs written.
    RecordingMessage msg("host - - \xed\xa0\x80");
    EXPECT_EQ(PrintLogReader().read(msg), Verdict::Classify);
    EXPECT_TRUE(msg.writes.empty());
    EXPECT_EQ(g_printed, "('ModZorvaPrintingParser.parse()', UnicodeDecodeError('utf-8', b'host - - \\xed\\xa0\\x80', "
                         "9, 10, 'invalid continuation byte'))\n");
}
