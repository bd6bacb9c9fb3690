#include "system/blocking.h"

#include <atomic>

namespace zorva {

namespace {
std::atomic<void (*)()> g_enter{nullptr};
std::atomic<void (*)()> g_leave{nullptr};
}  // namespace

void set_blocking_hooks(BlockingHooks hooks) {
    // Both or neither: a lone enter would never be undone.
    if (!hooks.enter || !hooks.leave) hooks = {};
    g_leave.store(hooks.leave);
    g_enter.store(hooks.enter);
}

BlockingSection::BlockingSection() {
    auto enter = g_enter.load();
    leave_ = enter ? g_leave.load() : nullptr;
    if (enter) enter();
}

BlockingSection::~BlockingSection() {
    if (leave_) leave_();
}

std::unique_lock<std::mutex> lock_blocking(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        BlockingSection unlocked;
        lock.lock();
    }
    return lock;
}

}  // namespace zorva
