/*
 * Runs one command again and again on a worker thread started by the first request, folding
 * requests together. request sets due_ under mutex_ and wakes the worker. The worker runs the
 * command with the lock released, hands the result to outcome_, then clears running_ and wakes
 * anyone in wait_until_idle. The destructor sets stopping_ and writes to the cancel pipe, then
 * joins the worker.
 */
#include "system/background_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "system/blocking.h"

namespace zorva {

BackgroundCommand::BackgroundCommand(std::vector<std::string> argv, CommandLimits limits, Outcome outcome, Runner run)
    : argv_(std::move(argv)),
      limits_(limits),
      outcome_(std::move(outcome)),
      run_(run ? std::move(run)
               : Runner([](const std::vector<std::string>& a, const CommandLimits& l) { return run_command(a, l); })) {
    // Without the pipe a run still going at destruction is waited for, within its time-out.
    if (pipe2(cancel_, O_CLOEXEC) != 0) cancel_[0] = cancel_[1] = -1;
}

BackgroundCommand::~BackgroundCommand() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The byte makes cancel_[0], each run's cancel_fd, readable, so a run in progress stops its
    // wait at once.
    if (cancel_[1] >= 0) (void)!::write(cancel_[1], "x", 1);
    if (worker_.joinable()) {
        // The worker may be waiting for the host's lock, to tell an outcome.
        BlockingSection unlocked;
        worker_.join();
    }
    for (int fd : cancel_)
        if (fd >= 0) ::close(fd);
}

void BackgroundCommand::request() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        due_ = true;
        if (!worker_.joinable()) {
            // The host's signals go to its own threads, not to this one.
            sigset_t all, old;
            sigfillset(&all);
            // The new thread inherits this full mask; the caller's own mask is put back right
            // after.
            pthread_sigmask(SIG_SETMASK, &all, &old);
            try {
                worker_ = std::thread([this] { work(); });
            } catch (const std::system_error&) {
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        if (worker_.joinable()) {
            changed_.notify_all();
            return;
        }
        // No thread could start: the request is dropped so that a later one tries again, and the
        // outcome is told outside the lock.
        due_ = false;
    }
    CommandResult refused;
    refused.error = EAGAIN;
    outcome_(refused);
}

void BackgroundCommand::wait_until_idle() {
    BlockingSection unlocked;
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return stopping_ || (!due_ && !running_); });
}

void BackgroundCommand::work() {
    mark_core_thread();
    CommandLimits limits = limits_;
    limits.cancel_fd = cancel_[0];
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return due_ || stopping_; });
        if (stopping_) return;
        // Cleared before the run, so any requests arriving during it set it again and give exactly
        // one more run.
        due_ = false;
        running_ = true;
        hold.unlock();
        CommandResult result = run_(argv_, limits);
        // Only the destructor writes to the cancel pipe, so a cancelled run is not told.
        if (!result.cancelled) outcome_(result);
        hold.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace zorva
