// The exit request of a polling source: set from any thread, seen at once by the thread
// that sleeps its period or waits for a child process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zorva {

class ExitSignal {
public:
    ExitSignal();
    ~ExitSignal();
    ExitSignal(const ExitSignal&) = delete;
    ExitSignal& operator=(const ExitSignal&) = delete;

    // Sets the request for good and wakes every wait.
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // Sleeps up to `seconds` (the host's lock released); true when the exit was requested
    // before or during the sleep. A negative or non-finite period throws Error(ValueError)
    // as the interpreter's sleep does.
    bool wait_for(double seconds);

    // Readable once the exit is requested, for waits that poll file descriptors.
    int fd() const { return fd_; }

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    int fd_ = -1;
};

}  // namespace zorva
