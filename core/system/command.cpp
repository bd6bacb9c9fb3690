#include "system/command.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/blocking.h"

extern char** environ;

namespace zorva {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds poll() may wait before the time limit: -1 for none.
int remaining_ms(const CommandLimits& limits, Clock::time_point deadline) {
    if (limits.timeout.count() <= 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) { return run_command(argv, CommandLimits{}); }

CommandResult run_command(const std::vector<std::string>& argv, const CommandLimits& limits) {
    CommandResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    BlockingSection unlocked;
    const auto deadline = Clock::now() + limits.timeout;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.error = rc;
        return result;
    }
    result.started = true;

    // Reads until end of output, the time limit or the cancel request.
    bool stop = false;
    char buf[8192];
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {limits.cancel_fd, POLLIN, 0}};
        int n = poll(p, limits.cancel_fd >= 0 ? 2 : 1, remaining_ms(limits, deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            stop = true;
            break;
        }
        if (limits.cancel_fd >= 0 && p[1].revents) {
            result.cancelled = stop = true;
            break;
        }
        if (n == 0) {
            result.timed_out = stop = true;
            break;
        }
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got > 0) {
            result.output.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);

    // A program may close its output and keep running: the bounds hold until it is reaped.
    int status = 0;
    for (;;) {
        if (stop) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pid_t done = waitpid(pid, &status, limits.timeout.count() > 0 || limits.cancel_fd >= 0 ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (readable(limits.cancel_fd)) {
            result.cancelled = stop = true;
            continue;
        }
        if (limits.timeout.count() > 0 && remaining_ms(limits, deadline) == 0) {
            result.timed_out = stop = true;
            continue;
        }
        usleep(10000);
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace zorva
