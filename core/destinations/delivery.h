// A destination's answer for one message, and the failures that make it hold the message.
// A held message stays with the daemon, which offers it again later and goes on offering it
// while the fault lasts, without counting tries and without passing it by: the failures that
// time can fix lose no evidence, and those it cannot fix are never retried.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace zorva {

enum class Delivery {
    Done,    // written, or nothing of it is for this destination
    Failed,  // not written; the daemon's ordinary retries follow
    Held,    // a fault that time can fix: the message stays with the daemon
    Dropped, // never to be written (its own data, or a fault time does not fix): the daemon
             // counts it as dropped and does not offer it again
};

// No space or quota, a folder missing (a log not yet prepared), a read-only file system, an
// I/O error.
bool time_can_fix(int err);
// The error number of an operating-system error, 0 for any other error.
int error_number(const PyError& error);

// One diagnostic per fault, not per offer: a held message comes again and again while the
// fault lasts, and a step that fails fails again at the next event. A fault is known by its
// diagnostic's text; delivery, or the step's success, ends it.
class FaultNotice {
public:
    // For a failure that time can fix: prints the pair (label, error) unless it is the fault
    // reported last, which it then becomes, and answers Held. Any other failure is printed
    // every time and answers `otherwise`.
    Delivery report(std::string_view label, const PyError& error, Delivery otherwise);
    // Prints the pair (label, error) unless it is the fault printed last, which it then
    // becomes; true when printed. For a fault met again at every event whatever it is.
    bool once(std::string_view label, const PyError& error);
    // The same, where `fault` tells faults apart and the error shows more (a command's output,
    // which may differ from one run to the next of the same fault).
    bool once(std::string_view label, const PyError& error, std::string fault);
    // The message got through, or the step succeeded: the next fault is new.
    void clear();

private:
    std::mutex mutex_;
    std::string last_;
};

// When a destination that held a message is offered messages again. The daemon asks to
// reopen it a second after each hold, and every offer that is held again costs a line of the
// daemon's own, where a reopen refused costs none: so the waits grow from a second to at most
// kLongestWait while the fault lasts, and a message that is not held starts them afresh.
class OfferPacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFirstWait = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestWait = std::chrono::seconds(30);

    void held(Clock::time_point now);
    void passed();
    bool may_offer(Clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> next_;  // none: not held
    Clock::duration wait_ = Clock::duration::zero();
};

}  // namespace zorva
