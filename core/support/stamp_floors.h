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
// One node name for several hosts (records of hosts whose auditd writes no node name, in one
// log): their serials and clocks are unrelated, and one host's floor could cover another's new
// events. Each event written moves its node's head (its highest serial, or a restart's first
// stamp); one whose serial is more than kSerialDisorder below the head while its time is not
// after the head's comes from another host, since one host goes back in serial only at a
// restart, later in time. That node's floor is then given up for good (kept so in the file):
// its events are known by their exact keys alone. Hosts whose serials stay within
// kSerialDisorder of each other are never below each other's floor: a floor trails its node's
// head by the exact set's keys, at most four to a serial.
//
// Steps of a node: a restart or a clock set back makes a stamp that no step covers, a step of
// its own; the next stamps of that run cover it again. At most kSteps per node and kNodes
// nodes are kept: the step and the node raised or written longest ago go first. What goes only
// makes the floors lower: events below it may be written again, never one taken as written
// that was not. (A node given up that goes is checked anew from its next events.)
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
    // Far above the disorder of one host's serials as events are delivered (about 8,000).
    static constexpr std::uint64_t kSerialDisorder = 16384;
    // A step's time in the file that marks a node given up.
    static constexpr std::uint64_t kSharedMark = Stamp::kUnknown - 1;

    // Whether the stamp is below a step of its node; never for an unknown stamp.
    bool below(const Stamp& stamp) const;
    // Makes the stamp's node's floor cover it, from the time `since` (at most the stamp's) on;
    // an unknown stamp is left.
    void raise(const Stamp& stamp) { raise(stamp, stamp.time); }
    void raise(const Stamp& stamp, std::uint64_t since);
    // Moves the stamp's node's head with an event written, and gives the node's floor up when
    // the stamp shows another host under its name.
    void written(const Stamp& stamp);
    // Whether the node's floor was given up.
    bool shared(std::uint64_t node) const;

    // Calls `f(stamp, since)` for each step, the node raised longest ago first and, in a node,
    // the step raised longest ago first: raising them in that order makes the same floors. A
    // node given up is one stamp of time kSharedMark, which raise() takes back as such.
    template <class F>
    void each(F f) const {
        for (const Node& n : nodes_) {
            if (n.shared) f(Stamp{n.node, kSharedMark, 0}, std::uint64_t{0});
            for (std::size_t i = 0; i < n.count; ++i)
                f(Stamp{n.node, n.steps[i].time, n.steps[i].serial}, n.steps[i].since);
        }
    }
    std::size_t nodes() const { return nodes_.size(); }
    // The records each() makes.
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
        bool shared = false;
        bool headed = false;
        std::uint64_t head_time = 0, head_serial = 0;
    };
    // The node's entry, made when missing (the node raised longest ago going when full), as
    // the one raised last.
    Node& touch(std::uint64_t node);
    // Least recently raised first.
    std::list<Node> nodes_;
    std::unordered_map<std::uint64_t, std::list<Node>::iterator> index_;
};

}  // namespace zorva
