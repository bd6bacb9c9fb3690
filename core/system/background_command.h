// A command run in the background, one run at a time: asking for a run returns at once, and
// the asker never waits for the command, whatever the command itself waits for (a reload of
// the daemon that has to wait until the asking thread is free, say).
//
// Runs go one after another on a worker thread of their own, started at the first request.
// Requests that come while a run goes on give one more run after it, however many they are:
// each asks for the state of things when it is made, which that later run sees.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/command.h"

namespace zorva {

class BackgroundCommand {
public:
    using Runner = std::function<CommandResult(const std::vector<std::string>&, const CommandLimits&)>;
    // Gets each run's result, on the worker thread; a run ended by the destructor is not told.
    using Outcome = std::function<void(const CommandResult&)>;

    // `limits` bound each run (its cancel_fd is the destructor's own); run: default run_command.
    BackgroundCommand(std::vector<std::string> argv, CommandLimits limits, Outcome outcome, Runner run = {});
    // A run still going is killed with its process group; the worker is joined.
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    // Asks for a run and returns at once. When no worker thread can be started, the outcome is
    // told at once as a command that could not be run (EAGAIN), and a later request tries again.
    void request();
    // Waits until no run goes on or is due: for a caller that has to see the outcomes first.
    void wait_until_idle();

private:
    void work();

    const std::vector<std::string> argv_;
    const CommandLimits limits_;
    const Outcome outcome_;
    const Runner run_;
    int cancel_[2] = {-1, -1};  // written by the destructor: a run still going ends at once
    std::mutex mutex_;
    std::condition_variable changed_;
    bool due_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zorva
