/*
 * Runs task_ on a worker thread that the first arm() starts. arm() keeps only the earliest pending
 * deadline in due_ and wakes the worker through changed_. The worker sleeps until that deadline,
 * clears it and runs the task.
 */
#include "system/deadline_timer.h"

#include <system_error>

namespace zorva {

DeadlineTimer::~DeadlineTimer() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool DeadlineTimer::arm(Clock::time_point when) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    if (!due_ || when < *due_) {
        due_ = when;
        changed_.notify_all();
    }
    return true;
}

void DeadlineTimer::work() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
        if (!due_) {
            changed_.wait(hold);
            continue;
        }
        if (Clock::now() < *due_) {
            changed_.wait_until(hold, *due_);
            continue;
        }
        // Cleared before the task runs, so that an arm() made by the task sets a new deadline
        // instead of being compared with the one that just passed.
        due_.reset();
        // Without the lock: the task may arm the next deadline.
        hold.unlock();
        task_();
        hold.lock();
    }
}

}  // namespace zorva
