// A command and everything it started end together: on its time-out, on a cancel request,
// when our process dies, and when the command exits leaving children behind. Its standard
// error caught when asked, its output bounded; and a command run in the background.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "system/background_command.h"
#include "system/command.h"
#include "scratch_test.h"

using namespace zorva;
using namespace std::chrono;

namespace {

class Commands : public test::ScratchTest {
protected:
    Commands() : ScratchTest("zorva-commands") {}

    // A stand-in that records its process group, starts a child of its own in the background
    // (which keeps no descriptor of ours) and then does what `tail` says.
    std::string stand_in(const std::string& tail) {
        return write("stand-in",
                     "#!/bin/sh\nexec 2>/dev/null\n"
                     "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                     "cut -d' ' -f5 /proc/$$/stat > " + pgid_file() + ".new\n"
                     "mv " + pgid_file() + ".new " + pgid_file() + "\n" + tail + "\n",
                     true);
    }
    std::string pgid_file() const { return (dir_ / "pgid").string(); }

    pid_t recorded_pgid(milliseconds wait = seconds(10)) const {
        for (auto until = steady_clock::now() + wait;; std::this_thread::sleep_for(milliseconds(10))) {
            std::ifstream in(pgid_file());
            pid_t pgid = 0;
            if (in >> pgid) return pgid;
            if (steady_clock::now() >= until) return 0;
        }
    }
};

// Live (not yet ended) processes of the group; zombies waiting for init do not count.
int live_members(pid_t pgid) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, group = 0;
        if (sscanf(text.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &group) == 3 && group == pgid && state != 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

// The kill reaches every member at once; their ends may take a moment to show.
bool group_ended(pid_t pgid) {
    for (int i = 0; i < 500; ++i) {
        if (live_members(pgid) == 0) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

}  // namespace

TEST_F(Commands, KilledCommandTakesItsWholeProcessGroup) {
    int cancel[2];
    ASSERT_EQ(pipe(cancel), 0);
    struct Case {
        const char* name;
        std::string tail;
        CommandLimits limits;
        bool timed_out, cancelled;
        int exit_status;
    } cases[] = {
        {"time-out", "exec sleep 300", CommandLimits{seconds(2)}, true, false, -1},
        {"cancel request", "exec sleep 300", CommandLimits{seconds(60), cancel[0]}, false, true, -1},
        // Output closed, still running: the bounds hold until it ends.
        {"output closed", "exec sleep 300 >/dev/null", CommandLimits{seconds(2)}, true, false, -1},
        // Ended by itself, its background child left behind in its group.
        {"exited", "exit 0", CommandLimits{seconds(60)}, false, false, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pgid_file());
        std::string script = stand_in(c.tail);
        std::thread canceller;
        if (c.cancelled)
            canceller = std::thread([&] {
                if (recorded_pgid()) (void)!::write(cancel[1], "x", 1);
            });
        CommandResult r = run_command({script}, c.limits);
        if (canceller.joinable()) canceller.join();
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.cancelled, c.cancelled);
        EXPECT_EQ(r.exit_status, c.exit_status);
        pid_t pgid = recorded_pgid(milliseconds(0));
        ASSERT_GT(pgid, 0);
        EXPECT_NE(pgid, getpgrp()) << "the command runs in a process group of its own";
        EXPECT_TRUE(group_ended(pgid)) << live_members(pgid) << " processes of group " << pgid << " left";
    }
    close(cancel[0]);
    close(cancel[1]);
}

// The command does not outlive the process that ran it, nor do its children.
TEST_F(Commands, CommandGroupDiesWithTheProcessThatRanIt) {
    std::string script = stand_in("exec sleep 300");
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        run_command({script}, CommandLimits{seconds(60)});
        _exit(0);
    }
    pid_t pgid = recorded_pgid();
    kill(runner, SIGKILL);
    int status = 0;
    waitpid(runner, &status, 0);
    ASSERT_GT(pgid, 0);
    EXPECT_NE(pgid, getpgrp());
    EXPECT_TRUE(group_ended(pgid)) << live_members(pgid) << " processes of group " << pgid << " left";
}

// Without a limit of the caller's, a command still has one.
TEST(CommandLimitsDefault, EveryCommandHasATimeOut) {
    EXPECT_GT(CommandLimits{}.timeout, milliseconds(0));
    EXPECT_LE(CommandLimits{}.timeout, minutes(5));
}

// A caught standard error joins the output in its place and never reaches ours; the output
// kept is bounded while the program still writes all of it and ends normally.
TEST_F(Commands, ErrorsCaughtWithTheOutputAndTheOutputBounded) {
    std::string script = write("talker",
                               "#!/bin/sh\necho out one\necho err one >&2\necho out two\n"
                               "head -c 200000 /dev/zero | tr '\\0' y\nexit 3\n",
                               true);
    std::string ours = (dir_ / "our-stderr").string();
    int saved = dup(STDERR_FILENO);
    int file = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    CommandLimits caught;
    caught.catch_errors = true;
    CommandResult all = run_command({script}, caught);
    caught.output_kept = 25;
    CommandResult kept = run_command({script}, caught);
    CommandResult passed_on = run_command({script}, CommandLimits{});
    dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);

    EXPECT_EQ(all.exit_status, 3);
    EXPECT_EQ(all.output, "out one\nerr one\nout two\n" + std::string(200000, 'y'));
    EXPECT_EQ(kept.exit_status, 3);
    EXPECT_EQ(kept.output, "out one\nerr one\nout two\ny");
    EXPECT_EQ(passed_on.output, "out one\nout two\n" + std::string(200000, 'y'));
    std::ifstream in(ours);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "err one\n");
}

// Asking returns while the command still runs; the command's group goes with the object.
TEST_F(Commands, ABackgroundCommandIsNotWaitedForAndEndsWithItsOwner) {
    std::string script = stand_in("exec sleep 300");
    std::atomic<int> told{0};
    pid_t pgid = 0;
    {
        BackgroundCommand command({script}, CommandLimits{}, [&](const CommandResult&) { ++told; });
        command.request();
        pgid = recorded_pgid();
        ASSERT_GT(pgid, 0) << "the command did not start";
        EXPECT_GT(live_members(pgid), 0);
    }
    EXPECT_TRUE(group_ended(pgid)) << live_members(pgid) << " processes of group " << pgid << " left";
    EXPECT_EQ(told, 0) << "a run ended by its owner's end is not told";
}

// Requests that come while a run goes on give one more run after it, however many; each run's
// outcome is told; an idle command runs again when asked.
TEST(BackgroundCommandRuns, RequestsDuringARunGiveOneMoreRun) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool go = false;
    std::vector<int> told;
    BackgroundCommand command(
        {"reload"}, CommandLimits{},
        [&](const CommandResult& r) {
            std::lock_guard<std::mutex> hold(mutex);
            told.push_back(r.exit_status);
        },
        [&](const std::vector<std::string>& argv, const CommandLimits& limits) {
            EXPECT_EQ(argv, std::vector<std::string>{"reload"});
            EXPECT_GE(limits.cancel_fd, 0);
            std::unique_lock<std::mutex> hold(mutex);
            int run = ++started;
            changed.notify_all();
            changed.wait(hold, [&] { return go; });
            go = false;
            CommandResult r;
            r.started = true;
            r.exit_status = run;
            return r;
        });
    auto let_one_go = [&] {
        std::unique_lock<std::mutex> hold(mutex);
        go = true;
        changed.notify_all();
    };
    auto wait_for_start = [&](int n) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, seconds(10), [&] { return started >= n; });
    };
    command.request();
    ASSERT_TRUE(wait_for_start(1));
    for (int i = 0; i < 5; ++i) command.request();
    let_one_go();
    ASSERT_TRUE(wait_for_start(2));
    let_one_go();
    command.wait_until_idle();
    EXPECT_EQ(started, 2);
    command.request();
    ASSERT_TRUE(wait_for_start(3));
    let_one_go();
    command.wait_until_idle();
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(started, 3);
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
}
