// A destination's answer for one message, and the failures that make it hold the message.
// A held message stays with the daemon, which offers it again a second later and goes on
// offering it while the fault lasts, without counting tries and without passing it by: the
// failures that time can fix lose no evidence, and those it cannot fix are never retried.
#pragma once

#include <mutex>
#include <string>

#include "support/error.h"

namespace zorva {

enum class Delivery {
    Done,    // written, or settled with a diagnostic: nothing to offer again
    Failed,  // not written; the daemon's ordinary retries follow
    Held,    // a fault that time can fix: the message stays with the daemon
};

// No space or quota, a folder missing (a log not yet prepared), a read-only file system, an
// I/O error.
bool time_can_fix(int err);
// The error number of an operating-system error, 0 for any other error.
int error_number(const PyError& error);

// One diagnostic per fault, not per offer: a held message comes again every second while the
// fault lasts. A fault is known by its diagnostic's text; delivery ends it.
class FaultNotice {
public:
    // True when `text` is not the fault last reported, which it then becomes.
    bool first(const std::string& text);
    void clear();

private:
    std::mutex mutex_;
    std::string last_;
};

}  // namespace zorva
