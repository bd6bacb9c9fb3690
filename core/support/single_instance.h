// One object per holder, built by the first call that succeeds, with that call's arguments.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace zorva {

template <class T>
class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance() { delete ptr_.load(); }

    // Later calls return the same object and ignore their arguments. A construction that
    // throws stores nothing; the next call constructs again. Overlapping first calls build
    // once: the others wait for it. After that a call is one atomic read.
    template <class... Args>
    T& get(Args&&... args) {
        if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
        std::lock_guard<std::mutex> lock(mutex_);
        if (T* p = ptr_.load(std::memory_order_relaxed)) return *p;
        T* built = new T(std::forward<Args>(args)...);
        ptr_.store(built, std::memory_order_release);
        return *built;
    }

    T* peek() const { return ptr_.load(std::memory_order_acquire); }

private:
    std::atomic<T*> ptr_{nullptr};
    std::mutex mutex_;
};

}  // namespace zorva
