// Running a program without a shell: an argument vector in, its standard output out.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zorva {

struct CommandResult {
    bool started = false;  // false: the program could not be run (see error)
    int error = 0;         // errno of the failure to run it
    std::string output;    // everything it wrote to standard output
    int exit_status = -1;  // its exit code; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if any
};

// Runs argv[0] (looked up on PATH) with argv; standard input and error are inherited.
// Waits for the program to end. Never throws for the program's own failures.
CommandResult run_command(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) with its standard output on stdout_fd (-1: inherited),
// signal handlers and mask reset. Returns the pid of its keeper, a child that ends as the
// program ends, that only waitpid(pid, ..., __WALL) collects, and whose end (SIGKILL
// included) ends the program; or -1 with error set (also when it could not be executed).
pid_t spawn_unreaped(const std::vector<std::string>& argv, int stdout_fd, int& error);

}  // namespace zorva
