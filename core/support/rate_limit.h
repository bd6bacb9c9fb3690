// A report that may be due at most once an interval, asked from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace zorva {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimit(Clock::duration interval) : interval_(interval.count()) {}

    // True for the first call, then for the first call an interval or more after the last
    // true one; of the threads that ask at once, exactly one gets it.
    bool due(Clock::time_point now = Clock::now()) {
        const std::int64_t at = now.time_since_epoch().count();
        std::int64_t next = next_.load(std::memory_order_relaxed);
        while (at >= next)
            if (next_.compare_exchange_weak(next, at + interval_, std::memory_order_relaxed)) return true;
        return false;
    }

private:
    const std::int64_t interval_;
    std::atomic<std::int64_t> next_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace zorva
