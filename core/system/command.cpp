#include "system/command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/blocking.h"

extern char** environ;

namespace zorva {

namespace {

// The file execvp would run for name: PATH searched when name holds no "/".
std::string find_program(const std::string& name, int& error) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    error = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

using Clock = std::chrono::steady_clock;

// Milliseconds poll() may wait before the time limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

// Ends a process made by clone without going through the C library's exit, which a sanitizer
// may intercept and which then waits for locks that other threads held at the clone.
[[noreturn]] void leave(int code) {
    syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

// The keeper's answer to its parent-death signal: the whole group, keeper included, ends.
void end_group(int) { syscall(SYS_kill, 0, SIGKILL); }

}  // namespace

// A host daemon may reap every child that signals its end with SIGCHLD (syslog-ng does,
// with waitpid(-1)), which would lose the program's exit status. So the program runs under
// a small keeper process made with no exit signal: a keeper never executes anything (exec
// would give it SIGCHLD back), so only a wait that names it with __WALL collects it. The
// keeper waits for the program and ends the same way; the program dies with its keeper.
// The keeper leads a process group of its own, so that what the program starts in turn can
// be killed with it; and it dies with the thread that started it, taking that group along.
pid_t spawn_unreaped(const std::vector<std::string>& argv, int stdout_fd, int& error, int stderr_fd) {
    error = 0;
    if (argv.empty()) {
        error = EINVAL;
        return -1;
    }
    std::string file = find_program(argv[0], error);
    if (file.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t parent = getpid();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    long keeper = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, 0L);
    if (keeper == 0) {
        // The keeper and the program: plain system calls only (other threads' locks are
        // gone with the fork), until exec.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        }
        setpgid(0, 0);
        struct sigaction die {};
        die.sa_handler = end_group;
        sigaction(SIGTERM, &die, nullptr);
        // Stays blocked until the program runs; a death before this call is seen by getppid.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) leave(127);
        pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
        long program = syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, 0L);
        if (program == 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGTERM, &dfl, nullptr);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) leave(127);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (stdout_fd >= 0 && stdout_fd != STDOUT_FILENO) dup2(stdout_fd, STDOUT_FILENO);
            if (stderr_fd >= 0 && stderr_fd != STDERR_FILENO) dup2(stderr_fd, STDERR_FILENO);
            execve(file.c_str(), args.data(), environ);
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            leave(127);
        }
        // The keeper holds no descriptor: a pipe of another thread's command must see its
        // end when that command ends, not when this one does.
        if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
            for (int fd = 0; fd < 65536; ++fd) close(fd);
        if (program < 0) leave(127);
        sigset_t death;
        sigemptyset(&death);
        sigaddset(&death, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &death, nullptr);
        int status = 0;
        while (waitpid(static_cast<pid_t>(program), &status, 0) < 0) {
            if (errno != EINTR) leave(127);
        }
        if (WIFSIGNALED(status)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGTERM, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            kill(self, WTERMSIG(status));
        }
        leave(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    int clone_error = errno;
    // Also here, so that the group exists before the caller can signal it.
    if (keeper > 0) setpgid(static_cast<pid_t>(keeper), static_cast<pid_t>(keeper));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (keeper < 0) {
        close(report[0]);
        error = clone_error;
        return -1;
    }
    int exec_error = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        int status;
        while (waitpid(static_cast<pid_t>(keeper), &status, __WALL) < 0 && errno == EINTR) {
        }
        error = exec_error;
        return -1;
    }
    return static_cast<pid_t>(keeper);
}

CommandResult run_command(const std::vector<std::string>& argv) { return run_command(argv, CommandLimits{}); }

CommandResult run_command(const std::vector<std::string>& argv, const CommandLimits& limits) {
    CommandResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    BlockingSection unlocked;
    const auto deadline = Clock::now() + (limits.timeout.count() > 0 ? limits.timeout : kCommandTimeout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    int rc = 0;
    pid_t pid = spawn_unreaped(argv, fds[1], rc, limits.catch_errors ? fds[1] : -1);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        result.error = rc;
        return result;
    }
    result.started = true;
    // Readable once the keeper has ended; without it (an old kernel) its end is polled for.
    const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));

    // Reads until end of output, the time limit or the cancel request.
    bool stop = false;
    char buf[8192];
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {limits.cancel_fd, POLLIN, 0}};
        int n = poll(p, limits.cancel_fd >= 0 ? 2 : 1, remaining_ms(deadline));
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
            size_t room = limits.output_kept == 0 ? static_cast<size_t>(got)
                                                  : limits.output_kept - std::min(limits.output_kept, result.output.size());
            result.output.append(buf, std::min(room, static_cast<size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);

    // A program may close its output and keep running: the bounds hold until it ends. The
    // keeper is waited for without being collected, so that its pid, the group's id, stays
    // ours until the group is killed below.
    while (!stop) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG | __WALL) == 0) {
            if (info.si_pid == pid) break;
        } else if (errno != EINTR) {
            break;
        }
        if (readable(limits.cancel_fd)) {
            result.cancelled = stop = true;
            break;
        }
        int left = remaining_ms(deadline);
        if (left == 0) {
            result.timed_out = stop = true;
            break;
        }
        if (ended_fd >= 0) {
            pollfd p[2] = {{ended_fd, POLLIN, 0}, {limits.cancel_fd, POLLIN, 0}};
            poll(p, limits.cancel_fd >= 0 ? 2 : 1, left);
        } else {
            usleep(static_cast<useconds_t>(std::min(left, 10) * 1000));
        }
    }
    if (ended_fd >= 0) close(ended_fd);

    // Whatever the program started in its group goes with it, also when it ended by itself;
    // killing the keeper ends the program.
    kill(-pid, SIGKILL);
    if (stop) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace zorva
