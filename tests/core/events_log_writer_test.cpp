// The events log writer on a scratch file: its commands are stand-ins, so no platform tool
// runs; the append-only attribute that `chattr` would set is set directly.
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "destinations/events_log_line.h"
#include "destinations/events_log_writer.h"
#include "scratch_test.h"

namespace {

using namespace zorva;
using namespace std::chrono_literals;
using Clock = OfferPacing::Clock;

const std::string kMarker = R"({"MSG":{"zorva-audit":{"message_id":"log_rotated"}}})";
const std::vector<std::string> kLabel = {"zorva-mic-control", "status"};
const std::vector<std::string> kReload = {"/usr/bin/systemctl", "reload", "syslog-ng"};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_append_only(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

// As `setfacl --set` would; a list naming a group this host lacks is left unset.
void set_access_list(const std::string& path, const std::string& text) {
    acl_t list = acl_from_text(text.c_str());
    if (!list) return;
    acl_set_file(path.c_str(), ACL_TYPE_ACCESS, list);
    acl_free(list);
}

// Every split of the bytes into two feeds, and byte by byte: the same answer as one feed.
bool found_however_cut(const std::string& bytes, bool& ends_with_line_feed) {
    EventsLogScan whole("zorva-audit");
    bool found = whole.feed(bytes);
    ends_with_line_feed = whole.ends_with_line_feed();
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        EventsLogScan two("zorva-audit");
        bool a = two.feed(std::string_view(bytes).substr(0, cut));
        bool b = two.feed(std::string_view(bytes).substr(cut));
        EXPECT_EQ(a || b, found) << "cut at " << cut << ": " << bytes;
        EXPECT_EQ(two.fed(), bytes.size());
    }
    EventsLogScan bytewise("zorva-audit");
    bool any = false;
    for (char c : bytes) any = bytewise.feed(std::string_view(&c, 1)) || any;
    EXPECT_EQ(any, found) << "byte by byte: " << bytes;
    EXPECT_EQ(bytewise.ends_with_line_feed(), ends_with_line_feed);
    return found;
}

TEST(EventsLogScan, FindsMarkerLinesOnlyOnceEndedHoweverTheBytesAreCut) {
    struct Case {
        std::string bytes;
        bool found;
        bool ends_with_line_feed;
    };
    const Case cases[] = {
        {"", false, true},
        {kMarker + "\n", true, true},
        {kMarker + "\r", true, false},
        {kMarker, false, false},  // not ended yet
        {"x\n" + kMarker + "\r\nmore", true, false},
        // our own lines carry blanks and never hold the compact start
        {R"({"MSG": {"zorva-audit": {"message_id": "log_rotated"}}})" "\n", false, true},
        {R"({"MSG":{"zorva-audit":{"message_id":"log_renamedx"}}})" "\n", false, true},
        {R"({"MSG":{"zorva-audit":{"message_id":"x_log_removed"}}})" "\n", true, true},
        {R"({"MSG":{"zorva-audit":{"message_id":"log_rotated"})" "\n}}\n", false, true},  // cut by a line end
        {R"({"MSG":{"zorva-audit":{broken)" "\n", false, true},
        {R"({"MSG":{"zorva-context":{"message_id":"log_rotated"}}})" "\n", false, true},
    };
    for (const Case& c : cases) {
        bool ends = false;
        EXPECT_EQ(found_however_cut(c.bytes, ends), c.found) << c.bytes;
        EXPECT_EQ(ends, c.ends_with_line_feed) << c.bytes;
    }
}

TEST(EventsLogScan, ALineLongerThanTheBoundIsNoMarkerAndTheNextLineIsJudgedAgain) {
    EventsLogScan scan("zorva-audit");
    std::string head = R"({"MSG":{"zorva-audit":{"message_id":"log_rotated","pad":")";
    std::string pad(EventsLogScan::kLongestLine, 'p');
    EXPECT_FALSE(scan.feed(head));
    for (size_t at = 0; at < pad.size(); at += 4096) EXPECT_FALSE(scan.feed(std::string_view(pad).substr(at, 4096)));
    EXPECT_FALSE(scan.feed("\"}}}\n"));
    EXPECT_TRUE(scan.feed(kMarker + "\n"));
    scan.reset();
    EXPECT_EQ(scan.fed(), 0u);
    EXPECT_TRUE(scan.ends_with_line_feed());
}

// A destination that holds is offered messages again after 1, 2, 4, ... seconds, at most 30
// apart; a message that is not held starts the waits afresh.
TEST(OfferPacing, WaitsDoubleWhileHeldUpToTheLongestAndADeliveryEndsThem) {
    OfferPacing pacing;
    Clock::time_point t0{};
    EXPECT_TRUE(pacing.may_offer(t0));
    Clock::time_point at = t0;
    for (Clock::duration wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        pacing.held(at);
        EXPECT_FALSE(pacing.may_offer(at + wait - 1ms)) << wait.count();
        EXPECT_TRUE(pacing.may_offer(at + wait)) << wait.count();
        at += wait;
    }
    pacing.passed();
    EXPECT_TRUE(pacing.may_offer(at));
    pacing.held(at);
    EXPECT_FALSE(pacing.may_offer(at + 999ms));
    EXPECT_TRUE(pacing.may_offer(at + 1s));
}

class EventsLogWriterTest : public test::ScratchTest {
protected:
    EventsLogWriterTest() : ScratchTest("zorva-events-log-writer", false) {}

    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.is_regular_file()) set_append_only(entry.path().string(), false);
        ScratchTest::TearDown();
    }

    // The commands are noted, with whether their output was caught; `chattr` and `setfacl` do
    // their part on the file, as the real ones would, so that a host that has the log's groups
    // sees the list in place afterwards. While reloads are held, a reload waits until they are
    // let go, asked to end, or 20 s have passed.
    EventsLogWriter writer(const std::string& path, std::chrono::milliseconds lock_wait = EventsLogWriter::kLockWait) {
        EventsLogWriter::Hooks hooks;
        hooks.lock_wait = lock_wait;
        hooks.run = [this](const std::vector<std::string>& argv, const CommandLimits& limits) {
            CommandResult r;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                calls_.push_back(argv);
                output_passed_on_ = output_passed_on_ || !limits.catch_errors;
                if (!watched_.empty() && argv != kReload) found_at_steps_.push_back(read_all(watched_));
                if (auto set = outcomes_.find(argv[0]); set != outcomes_.end()) return set->second;
            }
            if (argv == kReload && reloads_held_) {
                reload_waiting_ = true;
                for (auto until = Clock::now() + 20s; reloads_held_ && Clock::now() < until;) {
                    pollfd cancel{limits.cancel_fd, POLLIN, 0};
                    if (poll(&cancel, 1, 10) > 0) {
                        r.cancelled = true;
                        break;
                    }
                }
                reload_waiting_ = false;
            }
            if (argv[0] == "/usr/bin/chattr") set_append_only(argv.back(), argv[1] == "+a");
            if (argv[0] == "/usr/bin/setfacl") set_access_list(argv.back(), argv[2]);
            r.started = true;
            r.exit_status = r.cancelled ? -1 : 0;
            r.signal = r.cancelled ? SIGKILL : 0;
            return r;
        };
        return EventsLogWriter(path, "zorva-audit", std::move(hooks));
    }

    static MemoryMessage event(const std::string& id) {
        return MemoryMessage{{"PRIORITY", "info"}, {"MSG.zorva-audit.message_id", id}};
    }
    static std::string line(const std::string& id) {
        return events_log_line(event(id), {"MSG.zorva-audit.message_id"}, "zorva-audit");
    }
    static bool send(EventsLogWriter& w, const std::string& id) { return deliver(w, id) == Delivery::Done; }
    static Delivery deliver(EventsLogWriter& w, const std::string& id) {
        return w.send(event(id), {"MSG.zorva-audit.message_id"});
    }
    size_t runs_of(const std::vector<std::string>& argv) {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const auto& c : calls_) n += c == argv;
        return n;
    }
    void append(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    }

    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::map<std::string, CommandResult> outcomes_;  // by command; any other command succeeds
    std::string watched_;  // a file whose content each command but the reload notes as it runs
    std::vector<std::string> found_at_steps_;
    bool output_passed_on_ = false;
    std::atomic<bool> reloads_held_{false};
    std::atomic<bool> reload_waiting_{false};
};

TEST_F(EventsLogWriterTest, AnUnfinishedLineIsEndedBeforeTheEvent) {
    struct Case {
        const char* left;  // what another writer left at the log's end
        const char* kept;  // what stands before the event's line afterwards
    };
    const Case cases[] = {{"", ""}, {"done\n", "done\n"}, {"half a li", "half a li\n"}, {"cr\r", "cr\r\n"}};
    for (const Case& c : cases) {
        std::string path = write(std::string("log-") + std::to_string(&c - cases), c.left);
        EventsLogWriter w = writer(path);
        EXPECT_TRUE(send(w, "one"));
        EXPECT_TRUE(send(w, "two"));
        EXPECT_EQ(read_all(path), c.kept + line("one") + line("two"));
    }
}

// The file size limit cuts a write short as a full disk does.
TEST_F(EventsLogWriterTest, AfterAShortWriteTheNextEventHasALineOfItsOwn) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path);
    ASSERT_TRUE(send(w, "first"));
    const std::string first = read_all(path);

    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = first.size() + 20;
    setrlimit(RLIMIT_FSIZE, &small);
    Delivery cut = deliver(w, "second, cut short by the limit");
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    // The limit is the process's own: time does not lift it, so the event is not held.
    EXPECT_EQ(cut, Delivery::Failed);
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find("File too large: '" + path + "'"), std::string::npos) << lines_.back();
    EXPECT_TRUE(send(w, "third"));
    std::string fragment = line("second, cut short by the limit").substr(0, 20);
    EXPECT_EQ(read_all(path), first + fragment + "\n" + line("third"));
}

// A log not yet prepared: its folder is missing. The events are held, the fault is named once
// with the remedy however often they come again, and once the folder is there each is written
// once; a fault after that is named again.
TEST_F(EventsLogWriterTest, AFaultThatTimeCanFixHoldsTheEventAndIsNamedOnce) {
    std::filesystem::path folder = dir_ / "zorva";
    std::string path = folder / "events";
    EventsLogWriter w = writer(path);
    lines_.clear();
    auto named = [this] {
        return std::count_if(lines_.begin(), lines_.end(),
                             [](const std::string& l) { return l.find("No such file") != std::string::npos; });
    };
    for (int offer = 0; offer < 3; ++offer) EXPECT_EQ(deliver(w, "held"), Delivery::Held) << offer;
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("No such file or directory: '" + path + "'"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("run events_log_prepare"), std::string::npos) << lines_[0];
    EXPECT_TRUE(calls_.empty());

    std::filesystem::create_directory(folder);
    EXPECT_EQ(deliver(w, "held"), Delivery::Done);
    EXPECT_EQ(deliver(w, "next"), Delivery::Done);
    EXPECT_EQ(read_all(path), line("held") + line("next"));
    EXPECT_EQ(named(), 1);

    set_append_only(path, false);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(deliver(w, "again"), Delivery::Held);
    EXPECT_EQ(named(), 2);
}

TEST_F(EventsLogWriterTest, NothingButARegularFileIsOpenedOrProtected) {
    std::string target = write("target", "secret");
    ::chmod(target.c_str(), 0600);
    struct Case {
        std::string name;
        const char* shown;
    };
    const Case cases[] = {{"link", "a symbolic link"}, {"dangling", "a symbolic link"}, {"fifo", "a FIFO"},
                          {"folder", "a directory"}};
    ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0640), 0);
    std::filesystem::create_directory(dir_ / "folder");
    for (const Case& c : cases) {
        std::string path = dir_ / c.name;
        EventsLogWriter w = writer(path);
        lines_.clear();
        EXPECT_EQ(deliver(w, "refused"), Delivery::Failed) << c.name;
        w.set_acl();
        w.set_chattr();
        EXPECT_TRUE(calls_.empty()) << c.name;
        ASSERT_EQ(lines_.size(), 3u) << c.name;
        for (const std::string& printed : lines_)
            EXPECT_NE(printed.find(path + " is " + c.shown + ", not a regular file"), std::string::npos) << printed;
    }
    EXPECT_EQ(read_all(target), "secret");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// The label and the reload follow only what changed something: the log made, a marker come
// in, the attribute or the mode undone by another; never an ordinary event, however many.
TEST_F(EventsLogWriterTest, LabelAndReloadOnlyAfterAChangeOrAMarker) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path);
    struct Step {
        const char* before;  // what another writer does before the event
        int events;
        bool runs;
    };
    const Step steps[] = {
        {"", 1, true},  // a new log: its mode and attribute are applied
        {"", 300, false},
        {"marker", 1, true},
        {"plain line", 1, false},  // another writer's plain line is no marker
        {"attribute lifted", 1, true},
        {"mode widened", 1, true},
        {"", 300, false},
    };
    size_t runs = 0;
    for (const Step& s : steps) {
        std::string before = s.before;
        if (before == "marker") append(path, kMarker + "\n");
        if (before == "plain line") append(path, "{\"plain\": 1}\n");
        if (before == "attribute lifted" || before == "mode widened") set_append_only(path, false);
        if (before == "mode widened") ::chmod(path.c_str(), 0666);
        for (int e = 0; e < s.events; ++e) ASSERT_TRUE(send(w, "event")) << before;
        w.wait_for_reload();
        runs += s.runs;
        EXPECT_EQ(runs_of(kLabel), runs) << before;
        EXPECT_EQ(runs_of(kReload), runs) << before;
    }
    EXPECT_FALSE(output_passed_on_) << "a protection command's output reaches ours";
}

// The steps that an event waits for run while the log does not hold its line yet: a kill
// during one of them leaves the event to be written when offered again, never twice. The
// reload is left out: it runs beside the event.
TEST_F(EventsLogWriterTest, EveryStepAnEventWaitsForRunsBeforeItsLine) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path);
    watched_ = path;
    for (const char* before : {"new log", "marker", "attribute lifted", "mode widened"}) {
        if (before == std::string("marker")) append(path, kMarker + "\n");
        if (before == std::string("attribute lifted")) set_append_only(path, false);
        if (before == std::string("mode widened")) {
            set_append_only(path, false);
            ::chmod(path.c_str(), 0666);
        }
        const std::string content = read_all(path);
        found_at_steps_.clear();
        ASSERT_TRUE(send(w, before));
        EXPECT_FALSE(found_at_steps_.empty()) << before;
        for (const auto& found : found_at_steps_) EXPECT_EQ(found, content) << before;
        EXPECT_EQ(read_all(path), content + line(before)) << before;
    }
    w.wait_for_reload();
}

// A reload command that waits (for the daemon's reload, which may wait for this very thread)
// holds up no event: send returns while it runs. What asks for a reload meanwhile gives one
// more after it, however much that is; a reload still going when the writer goes is ended.
TEST_F(EventsLogWriterTest, ASendDoesNotWaitForASlowReload) {
    std::string path = dir_ / "events";
    {
        EventsLogWriter w = writer(path);
        reloads_held_ = true;
        ASSERT_TRUE(send(w, "the log made"));
        for (int i = 0; i < 200 && !reload_waiting_; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(reload_waiting_);
        for (int change = 0; change < 3; ++change) {
            set_append_only(path, false);
            EXPECT_TRUE(send(w, "changed"));
            EXPECT_TRUE(send(w, "ordinary"));
        }
        EXPECT_TRUE(reload_waiting_) << "send waited for the reload";
        EXPECT_EQ(runs_of(kLabel), 4u);
        EXPECT_EQ(runs_of(kReload), 1u);
        reloads_held_ = false;
        w.wait_for_reload();
        EXPECT_EQ(runs_of(kReload), 2u);
        std::string changes;
        for (int change = 0; change < 3; ++change) changes += line("changed") + line("ordinary");
        EXPECT_EQ(read_all(path), line("the log made") + changes);

        reloads_held_ = true;
        set_append_only(path, false);
        EXPECT_TRUE(send(w, "changed"));
        for (int i = 0; i < 200 && !reload_waiting_; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(reload_waiting_);
    }
    EXPECT_FALSE(reload_waiting_) << "the writer went, its reload still running";
    EXPECT_EQ(runs_of(kReload), 3u);
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [](const std::string& l) { return l.find("getgrnam") != std::string::npos; }),
                 lines_.end());
    EXPECT_TRUE(lines_.empty()) << lines_[0];
}

// Each burst of events, after another lifted the append-only attribute, runs the label and
// the reload. A step that fails at each of them is printed when its fault begins or changes,
// not at every burst, whatever its output says; the output is shown in that line, never
// passed on. A host without zorva-mic-control is told once that the label is left out.
TEST_F(EventsLogWriterTest, AStepThatFailsAtEveryBurstIsPrintedOncePerFault) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path);
    CommandResult missing;
    missing.error = ENOENT;
    CommandResult ok;
    ok.started = true;
    ok.exit_status = 0;
    CommandResult refused = ok;
    refused.exit_status = 1;
    refused.output = "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                     "Failed to connect to bus: Host is down\n";
    CommandResult refused_otherwise = refused;
    refused_otherwise.output = "Failed to connect to bus: Host is down, once more\n";
    CommandResult killed = ok;
    killed.exit_status = -1;
    killed.signal = 9;
    const std::string left_out = "zorva-mic-control not found on PATH: the integrity label of /tavrel is left out";
    const std::string reload = "command ['/usr/bin/systemctl', 'reload', 'syslog-ng'] ";
    const std::string said = ": System has not been booted with systemd as init system (PID 1). Can't operate. "
                             "Failed to connect to bus: Host is down";
    struct Burst {
        const CommandResult& label;
        const CommandResult& reload;
        std::vector<std::string> printed;
    };
    const Burst bursts[] = {
        {missing, refused, {left_out, reload + "exited with status 1" + said + "\")"}},
        {missing, refused, {}},
        {missing, refused_otherwise, {}},  // the same fault, in other words
        {missing, killed, {reload + "was ended by signal 9\")"}},  // another fault
        {missing, ok, {}},
        {ok, refused, {reload + "exited with status 1" + said}},  // after a success the fault is new
        {ok, refused, {}},
        {missing, refused, {left_out}},
    };
    for (const Burst& b : bursts) {
        size_t at = &b - bursts;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            outcomes_[kLabel[0]] = b.label;
            outcomes_[kReload[0]] = b.reload;
        }
        lines_.clear();
        set_append_only(path, false);
        for (int event = 0; event < 3; ++event) EXPECT_TRUE(send(w, "event")) << at;
        w.wait_for_reload();
        // the steps' lines, without those of the groups that this host may lack
        std::vector<std::string> steps;
        for (const std::string& l : lines_)
            if (l.find("getgrnam") == std::string::npos) steps.push_back(l);
        ASSERT_EQ(steps.size(), b.printed.size()) << at << ": " << (steps.empty() ? "" : steps[0]);
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].rfind("('ModZorvaLogControlDestination.send()', OSError(", 0), 0u) << steps[i];
            EXPECT_NE(steps[i].find(b.printed[i]), std::string::npos) << at << ": " << steps[i];
        }
    }
    // The label is tried at every burst, and set once zorva-mic-control is there.
    EXPECT_EQ(runs_of(kLabel), std::size(bursts));
    EXPECT_EQ(runs_of({"mkls-file", "-R", "0:High:0", "/tavrel"}), 2u);
    EXPECT_EQ(runs_of(kReload), std::size(bursts));
}

// A failed command's output in its line: on one line, at most 300 bytes of it, whole
// characters only.
TEST_F(EventsLogWriterTest, AFailedCommandsOutputIsShownOnOneLineAndBounded) {
    std::string path = write("events", "");
    EventsLogWriter w = writer(path);
    const std::string setfacl = "\"command ['/usr/bin/setfacl', ";
    struct Case {
        std::string output;
        std::string shown;  // after the exit status, up to the line's end
    };
    const std::string x299(299, 'x');
    const Case cases[] = {
        {"", "\"))"},
        {"setfacl: Option -m: Invalid argument near character 3\n", ": setfacl: Option -m: Invalid argument near character 3\"))"},
        {"  first\r\n\tsecond  \n\n", ": first second\"))"},
        {std::string(1000, 'y'), ": " + std::string(300, 'y') + " ...\"))"},
        {x299 + "\xc3\xa9 cut inside a character", ": " + x299 + " ...\"))"},
        {"not \xff UTF-8", ": not  UTF-8\"))"},
    };
    for (const Case& c : cases) {
        CommandResult failed;
        failed.started = true;
        failed.exit_status = 2;
        failed.output = c.output;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            outcomes_["/usr/bin/setfacl"] = failed;
        }
        lines_.clear();
        w.set_acl();
        ASSERT_EQ(lines_.size(), 1u) << c.output;
        std::string printed = lines_[0];
        size_t at = printed.find(setfacl);
        ASSERT_NE(at, std::string::npos) << printed;
        size_t status = printed.find("] exited with status 2", at);
        ASSERT_NE(status, std::string::npos) << printed;
        EXPECT_EQ(printed.substr(status + std::strlen("] exited with status 2")), c.shown) << printed;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            outcomes_.erase("/usr/bin/setfacl");
        }
        w.set_acl();  // a success: the next fault is new
    }
}

// The log is readable by its groups: one of their members holding a lock on it, as
// flock(1) takes it, holds up no event. The lock the writer takes is a file beside the log
// that only its own user can open.
TEST_F(EventsLogWriterTest, AReaderHoldingALockOnTheLogHoldsUpNoEvent) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path);
    ASSERT_TRUE(send(w, "first"));
    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
    auto sent = std::async(std::launch::async, [&] { return deliver(w, "while a reader holds the log"); });
    bool answered = sent.wait_for(10s) == std::future_status::ready;
    ::close(reader);  // so that a writer that waits for it ends the test all the same
    EXPECT_TRUE(answered) << "the event waited for a reader's lock on the log";
    EXPECT_EQ(sent.get(), Delivery::Done);
    EXPECT_EQ(read_all(path), line("first") + line("while a reader holds the log"));
    struct stat st {};
    ASSERT_EQ(::lstat(w.lock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(w.lock_path(), path + ".lock");
}

// Root holding the lock file (a rotation) makes each offer wait the bound at most, from any
// number of the daemon's threads at once; the event is held, the wait printed once however
// often it comes again, and the event is written once the lock is free.
TEST_F(EventsLogWriterTest, AHeldLockIsWaitedForWithinTheBoundThenTheEventIsHeldAndNamedOnce) {
    std::string path = dir_ / "events";
    EventsLogWriter w = writer(path, 300ms);
    ASSERT_TRUE(send(w, "first"));
    int holder = ::open(w.lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    lines_.clear();
    for (int offer = 0; offer < 2; ++offer) {
        auto start = Clock::now();
        auto a = std::async(std::launch::async, [&] { return deliver(w, "waited"); });
        auto b = std::async(std::launch::async, [&] { return deliver(w, "waited too"); });
        bool answered = a.wait_for(10s) == std::future_status::ready && b.wait_for(10s) == std::future_status::ready;
        if (!answered) ::close(holder);
        ASSERT_TRUE(answered) << "a send waited past the bound";
        EXPECT_EQ(a.get(), Delivery::Held);
        EXPECT_EQ(b.get(), Delivery::Held);
        EXPECT_GE(Clock::now() - start, 300ms);
    }
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("the lock " + w.lock_path() + " was not free within 300 ms: the event is kept and offered again"),
              std::string::npos)
        << lines_[0];
    EXPECT_EQ(read_all(path), line("first"));
    ::close(holder);
    EXPECT_EQ(deliver(w, "waited"), Delivery::Done);
    EXPECT_EQ(deliver(w, "waited too"), Delivery::Done);
    EXPECT_EQ(read_all(path), line("first") + line("waited") + line("waited too"));
    EXPECT_EQ(lines_.size(), 1u);
}

// Whatever else stands at the lock file's place is neither followed nor trusted: the event is
// held and the fault printed once. A lock file of its own user that others could open is
// narrowed to 0600.
TEST_F(EventsLogWriterTest, ALockFileThatIsNotTheWritersOwnHoldsTheEvent) {
    std::string target = write("target", "secret");
    ::chmod(target.c_str(), 0600);
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {{"link", "is a symbolic link, not a regular file"},
                          {"fifo", "is a FIFO, not a regular file"},
                          {"folder", "is a directory, not a regular file"},
                          {"stranger's", "is owned by uid 65534, not by the events log's writer: remove it"}};
    for (const Case& c : cases) {
        std::filesystem::path folder = dir_ / c.name;
        std::filesystem::create_directory(folder);
        std::string path = folder / "events", lock = path + ".lock";
        std::string kind = c.name;
        if (kind == "link") {
            ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
        }
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        }
        if (kind == "folder") std::filesystem::create_directory(lock);
        if (kind == "stranger's") {
            write(std::string(c.name) + "/events.lock", "");
            ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
            ::chmod(lock.c_str(), 0600);
        }
        EventsLogWriter w = writer(path, 100ms);
        lines_.clear();
        EXPECT_EQ(deliver(w, "refused"), Delivery::Held) << kind;
        EXPECT_EQ(deliver(w, "refused"), Delivery::Held) << kind;
        ASSERT_EQ(lines_.size(), 1u) << kind;
        EXPECT_NE(lines_[0].find(lock + " " + c.shown), std::string::npos) << lines_[0];
        EXPECT_FALSE(std::filesystem::exists(path)) << kind;
    }
    EXPECT_EQ(read_all(target), "secret");

    std::string path = dir_ / "events";
    write("events.lock", "");
    ::chmod((path + ".lock").c_str(), 0644);
    EventsLogWriter w = writer(path);
    EXPECT_TRUE(send(w, "narrowed"));
    struct stat st {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A rotation marker asks for one reload, not one at every start of the daemon: a writer that
// finds the log reads it from its last line end, however long it is, and counts what comes
// after that.
TEST_F(EventsLogWriterTest, AMarkerCountsOnceAcrossStarts) {
    std::string path = dir_ / "events";
    {
        EventsLogWriter first = writer(path);
        ASSERT_TRUE(send(first, "made"));  // a new log: protected, so a reload
        first.wait_for_reload();
        append(path, kMarker + "\n");
        ASSERT_TRUE(send(first, "after the marker"));
        first.wait_for_reload();
    }
    ASSERT_EQ(runs_of(kReload), 2u);
    append(path, kMarker + "\n" + std::string(EventsLogWriter::kStartTail * 2, 'x') + "\n" + kMarker + "\n");
    // the process that found the markers ended with them
    for (int start = 0; start < 3; ++start) {
        EventsLogWriter again = writer(path);
        ASSERT_TRUE(send(again, "restarted"));
        again.wait_for_reload();
        EXPECT_EQ(runs_of(kReload), 2u) << start;
    }
    EventsLogWriter last = writer(path);
    ASSERT_TRUE(send(last, "restarted"));
    last.wait_for_reload();
    append(path, kMarker + "\n");
    ASSERT_TRUE(send(last, "after a new marker"));
    ASSERT_TRUE(send(last, "and one more"));
    last.wait_for_reload();
    EXPECT_EQ(runs_of(kReload), 3u);
}

TEST(EventsLogScan, ResumedInsideALineItPassesOverItsRest) {
    EventsLogScan scan("zorva-audit");
    scan.resume(100, 'x', true);
    EXPECT_FALSE(scan.ends_with_line_feed());
    EXPECT_FALSE(scan.feed(kMarker + "\n"));  // the end of a line begun before
    EXPECT_TRUE(scan.feed(kMarker + "\n"));
    EXPECT_EQ(scan.fed(), 100 + 2 * (kMarker.size() + 1));
    scan.resume(7, '\n', false);
    EXPECT_TRUE(scan.ends_with_line_feed());
    EXPECT_TRUE(scan.feed(kMarker + "\n"));
}

}  // namespace
