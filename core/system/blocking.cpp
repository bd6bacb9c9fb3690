/*
 * Brackets waits on the system with the installed enter and leave hooks, skipping them on threads
 * the core started itself.
 */
#include "system/blocking.h"

#include <atomic>

namespace zorva {

namespace {
std::atomic<void (*)()> g_enter{nullptr};
std::atomic<void (*)()> g_leave{nullptr};
thread_local bool t_core_thread = false;
}  // namespace

void mark_core_thread() { t_core_thread = true; }

void set_blocking_hooks(BlockingHooks hooks) {
    // Both or neither: a lone enter would never be undone.
    if (!hooks.enter || !hooks.leave) hooks = {};
    g_leave.store(hooks.leave);
    g_enter.store(hooks.enter);
}

BlockingSection::BlockingSection() {
    auto enter = t_core_thread ? nullptr : g_enter.load();
    // leave_ is kept only when enter will run, so the destructor never calls a leave without its
    // enter.
    leave_ = enter ? g_leave.load() : nullptr;
    if (enter) enter();
}

BlockingSection::~BlockingSection() {
    if (leave_) leave_();
}

std::unique_lock<std::mutex> lock_blocking(std::mutex& mutex) {
    // An uncontended mutex is taken without calling the hooks; only a real wait goes through a
    // section.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        BlockingSection unlocked;
        lock.lock();
    }
    return lock;
}

}  // namespace zorva
