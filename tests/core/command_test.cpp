// A command and everything it started end together: on its time-out, on a cancel request,
// when our process dies, and when the command exits leaving children behind.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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
