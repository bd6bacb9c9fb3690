// One object per name for the life of the process, built by the first call for that name.
// For state that outlives the driver objects syslog-ng makes anew at every reload: the
// names come from the configuration (persist-names), so they are few and never dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zorva {

template <class T>
class NamedInstances {
public:
    // The object stays where it is for the life of the holder, whatever names come later.
    T& get(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<T>& slot = objects_[name];
        if (!slot) slot = std::make_unique<T>();
        return *slot;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<T>> objects_;
};

}  // namespace zorva
