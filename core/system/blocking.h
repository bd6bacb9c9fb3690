// Blocking sections: work that waits on the system (account databases, the process
// table, child processes) runs between a pair of process-wide callbacks, so that a
// host interpreter can let its other threads run meanwhile.
#pragma once

#include <mutex>

namespace zorva {

struct BlockingHooks {
    void (*enter)() = nullptr;  // called before the wait, on the waiting thread
    void (*leave)() = nullptr;  // called after it, on the same thread
};

// Installed once by the binding before any driver runs; the default does nothing.
void set_blocking_hooks(BlockingHooks hooks);

// Called first on a thread that the core starts itself: such a thread never holds the host
// interpreter's lock, so its sections call no hooks.
void mark_core_thread();

// Code inside a section must not print diagnostics nor touch a message.
class BlockingSection {
public:
    BlockingSection();
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

private:
    void (*leave_)();
};

// Takes the mutex; a wait for it is a blocking section, so the holder may need the host's
// lock meanwhile.
std::unique_lock<std::mutex> lock_blocking(std::mutex& mutex);

}  // namespace zorva
