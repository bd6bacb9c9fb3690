// Running a program without a shell: an argument vector in, its standard output out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zorva {

struct CommandResult {
    bool started = false;  // false: the program could not be run (see error)
    int error = 0;         // errno of the failure to run it
    std::string output;    // what it wrote to standard output (and error, when asked), up to the bound
    int exit_status = -1;  // its exit code; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;  // killed because it outlived CommandLimits::timeout
    bool cancelled = false;  // killed because CommandLimits::cancel_fd became readable
};

// Every command is bounded: a tool that hangs must not hold a destination thread, a source's
// poll or the preparer for ever. The platform tools run here (a status query, a label, an
// access list, an attribute, a reload request, the system call table) end in well under a
// second; half a minute leaves room for a loaded host and a reload job that systemd queues.
inline constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Bounds on a program. One that passes them is killed with SIGKILL, together with everything
// it started in its process group, and reaped before run_command returns.
struct CommandLimits {
    std::chrono::milliseconds timeout{kCommandTimeout};  // counted from the start; not positive: the default
    int cancel_fd = -1;                                  // readable: stop waiting at once; -1: none
    // Standard error caught with standard output, in its place in `output`, rather than passed
    // on to ours: for a tool whose complaints belong in our own diagnostic.
    bool catch_errors = false;
    // Bytes of output kept; the rest is read and dropped, so the program never waits on a full
    // pipe. 0: all.
    std::size_t output_kept = 0;
};

// Runs argv[0] (looked up on PATH) with argv in a process group of its own; standard input
// (and error, unless caught) are inherited. Waits for the program to end, then kills whatever
// it left running in its group. Never throws for the program's own failures.
CommandResult run_command(const std::vector<std::string>& argv);
CommandResult run_command(const std::vector<std::string>& argv, const CommandLimits& limits);

// Starts argv[0] (looked up on PATH) with its standard output on stdout_fd and its standard
// error on stderr_fd (-1: inherited), signal handlers and mask reset. Returns the pid of its keeper, a child that ends as the
// program ends, that only waitpid(pid, ..., __WALL) collects, and whose end (SIGKILL
// included) ends the program; or -1 with error set (also when it could not be executed).
// The keeper leads a new process group that the program and its children inherit:
// kill(-pid, SIGKILL) ends them all. When the calling thread dies, the keeper kills that group.
pid_t spawn_unreaped(const std::vector<std::string>& argv, int stdout_fd, int& error, int stderr_fd = -1);

}  // namespace zorva
