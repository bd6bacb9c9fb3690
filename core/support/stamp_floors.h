// What a destination knows it wrote beyond its exact recent keys (recent_keys.h): per node, a
// few steps, each a span of time and a serial, raised by the stamps of the keys the exact set
// lets go. An event whose time is in a step's span and whose serial is at or below the step's
// stands below a key let go, and counts as written.
//
// Why both: a node's serial rises with each event until the node restarts, and its clock goes
// on across a restart. An event made after a key K of its node has, in the same run of the
// node, a higher serial than K's; in a later run, a later time. So a new event is never below
// K. Only an event made before K and delivered after K left the exact set falls below it: the
// exact set must outlast the disorder in which events are delivered (see redelivery.h).
//
// The clock set back (by hand, or a clock that ran ahead corrected): a step's span is cut at
// the time of the first stamp let go after it, and a step wholly after that time goes. Events
// of a later restart whose clock has not yet caught up are so never below it. A step's span
// begins at the earliest stamp raised into it: a restart whose clock starts before the runs
// already seen (a clock that lost its time) is not below them either.
//
// Steps of a node: a restart or a clock set back makes a stamp that no step covers, a step of
// its own; the next stamps of that run cover it again. At most kSteps per node and kNodes
// nodes are kept: the step and the node raised longest ago go first. What goes only makes the
// floors lower: events below it may be written again, never one taken as written that was not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "support/recent_keys.h"

namespace zorva {

class StampFloors {
public:
    static constexpr std::size_t kNodes = 1024;
    static constexpr std::size_t kSteps = 4;

    // Whether the stamp is below a step of its node; never for an unknown stamp.
    bool below(const Stamp& stamp) const;
    // Makes the stamp's node's floor cover it, from the time `since` (at most the stamp's) on;
    // an unknown stamp is left.
    void raise(const Stamp& stamp) { raise(stamp, stamp.time); }
    void raise(const Stamp& stamp, std::uint64_t since);

    // Calls `f(stamp, since)` for each step, the node raised longest ago first and, in a node,
    // the step raised longest ago first: raising them in that order makes the same floors.
    template <class F>
    void each(F f) const {
        for (const Node& n : nodes_)
            for (std::size_t i = 0; i < n.count; ++i)
                f(Stamp{n.node, n.steps[i].time, n.steps[i].serial}, n.steps[i].since);
    }
    std::size_t nodes() const { return nodes_.size(); }
    std::size_t steps() const;

private:
    // Events from `since` to `time` whose serial is at most `serial`.
    struct Step {
        std::uint64_t since, time, serial;
    };
    struct Node {
        std::uint64_t node;
        std::array<Step, kSteps> steps{};
        std::size_t count = 0;
    };
    // Least recently raised first.
    std::list<Node> nodes_;
    std::unordered_map<std::uint64_t, std::list<Node>::iterator> index_;
};

}  // namespace zorva
