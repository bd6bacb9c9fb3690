#include "support/stamp_floors.h"

#include <algorithm>

namespace zorva {

bool StampFloors::below(const Stamp& stamp) const {
    if (!stamp.known()) return false;
    const Node* found = nullptr;
    // Most events come from the node raised last: no look-up for them.
    if (!nodes_.empty() && nodes_.back().node == stamp.node) {
        found = &nodes_.back();
    } else if (auto it = index_.find(stamp.node); it != index_.end()) {
        found = &*it->second;
    } else {
        return false;
    }
    const Node& n = *found;
    if (n.shared) return false;
    for (std::size_t i = 0; i < n.count; ++i) {
        const Step& s = n.steps[i];
        if (s.since <= stamp.time && stamp.time <= s.time && stamp.serial <= s.serial) return true;
    }
    return false;
}

StampFloors::Node& StampFloors::touch(std::uint64_t node) {
    if (nodes_.empty() || nodes_.back().node != node) {
        auto it = index_.find(node);
        if (it == index_.end()) {
            if (nodes_.size() == kNodes) {
                index_.erase(nodes_.front().node);
                nodes_.pop_front();
            }
            nodes_.push_back(Node{node});
            index_.emplace(node, std::prev(nodes_.end()));
        } else {
            nodes_.splice(nodes_.end(), nodes_, it->second);
        }
    }
    return nodes_.back();
}

bool StampFloors::shared(std::uint64_t node) const {
    auto it = index_.find(node);
    return it != index_.end() && it->second->shared;
}

void StampFloors::written(const Stamp& stamp) {
    if (!stamp.known()) return;
    Node& n = touch(stamp.node);
    if (n.shared) return;
    if (n.headed && stamp.serial + kSerialDisorder < n.head_serial && stamp.time <= n.head_time) {
        n.shared = true;
        n.count = 0;
        return;
    }
    // The highest serial of the run, or the first stamp of a restart (a lower serial, later).
    if (!n.headed || stamp.serial > n.head_serial || stamp.time > n.head_time) {
        n.headed = true;
        n.head_serial = stamp.serial;
        n.head_time = stamp.time;
    }
}

void StampFloors::raise(const Stamp& stamp, std::uint64_t since) {
    if (stamp.time == kSharedMark) {
        Node& n = touch(stamp.node);
        n.shared = true;
        n.count = 0;
        return;
    }
    if (!stamp.known() || since > stamp.time) return;
    Node& n = touch(stamp.node);
    if (n.shared) return;
    for (std::size_t i = 0; i < n.count; ++i) {
        const Step& s = n.steps[i];
        if (s.since <= since && stamp.time <= s.time && stamp.serial <= s.serial) return;
    }
    // The steps it covers (ended before it, serials at most its) join it; a step that ends
    // after its time saw the clock set back: cut there, or gone when it began after.
    Step joined{since, stamp.time, stamp.serial};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n.count; ++i) {
        Step s = n.steps[i];
        if (s.time <= stamp.time && s.serial <= stamp.serial) {
            joined.since = std::min(joined.since, s.since);
            continue;
        }
        if (s.time > stamp.time) {
            if (s.since > stamp.time) continue;
            s.time = stamp.time;
        }
        n.steps[kept++] = s;
    }
    if (kept == kSteps) {
        for (std::size_t i = 1; i < kSteps; ++i) n.steps[i - 1] = n.steps[i];
        --kept;
    }
    n.steps[kept++] = joined;
    n.count = kept;
}

std::size_t StampFloors::steps() const {
    std::size_t all = 0;
    for (const Node& n : nodes_) all += n.count + (n.shared ? 1 : 0);
    return all;
}

}  // namespace zorva
