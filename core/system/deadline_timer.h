// A task run on a thread of its own once a deadline passes, so that what is due is done on
// time even when nothing else happens (no record comes to do it). One deadline pending at a
// time: arming it again keeps the earlier one. The thread starts at the first arm() and waits
// for the next deadline until the timer is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zorva {

class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineTimer(std::function<void()> task) : task_(std::move(task)) {}
    // Joins the thread: a task running finishes first, a deadline pending is dropped.
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // false when no thread could be started: the caller does what is due some other way.
    bool arm(Clock::time_point when);

private:
    void work();

    const std::function<void()> task_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> due_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zorva
