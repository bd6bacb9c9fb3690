// A diagnostic that an outsider can make happen at will (one per failed login, say) is
// printed at most once per interval: the first at once, the later ones counted and told
// with the next line that the interval lets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace zorva {

class ReportThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReportThrottle(Clock::duration interval) : interval_(interval) {}

    // When a line is due at `now`: how many occurrences were held back since the last line
    // (0 for the first). nullopt while the interval runs; the occurrence is counted then.
    std::optional<std::size_t> admit(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> held(mutex_);
        if (last_ && now - *last_ < interval_) {
            ++held_back_;
            return std::nullopt;
        }
        last_ = now;
        std::size_t told = held_back_;
        held_back_ = 0;
        return told;
    }

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::size_t held_back_ = 0;
};

}  // namespace zorva
