// Raising a capability that the process holds only as permitted: the daemon keeps most of
// root's capabilities permitted but not effective, so a change of a file's owner fails
// unless the capability is raised around it.
#pragma once

#include <initializer_list>
#include <vector>

namespace zorva {

enum class Capability { Chown, Fowner };

// Makes each named capability that is permitted but not effective effective for the
// calling thread, for the life of the object; capabilities that are not permitted are left
// alone (the call they guard then fails as it would have).
class RaisedCapabilities {
public:
    explicit RaisedCapabilities(std::initializer_list<Capability> wanted);
    ~RaisedCapabilities();
    RaisedCapabilities(const RaisedCapabilities&) = delete;
    RaisedCapabilities& operator=(const RaisedCapabilities&) = delete;

private:
    std::vector<int> raised_;
};

}  // namespace zorva
