// The start and end of a session that ended: the session-end event's own times, or else the
// successful authorization that opened the session, found in the protected events logs.
#pragma once

#include <cstddef>
#include <string>

#include "support/message.h"

namespace zorva::prevlogin {

struct EventsLogs {
    std::string current;   // the protected events log
    std::string rotated;   // its previous generation
    std::string previous;  // the older location, read when the rotated log cannot be
};

// How far back from the current log's end a session's login is sought, in bytes, the
// rotated log included: some 25,000 lines as the log-control destination writes them, and the
// bound on what a session end whose login is not there costs. A line that begins further back
// is not read.
constexpr size_t kLoginLookBack = 8u << 20;

// Epoch-second texts; "0" and "0" when no period can be established.
struct SessionPeriod {
    std::string start = "0";
    std::string end = "0";
};

// The event's start and end when the start is given and not after the end; else the
// newest successful authorization with the session's pid, executable and user that is not
// after the end. Throws Error only when a given start or the end is no whole number.
//
// The search reads the current log back from its end, then the rotated log (or, when that
// cannot be opened or read on, the older one), and looks only at lines naming a successful
// authorization (a JSON string "successed_auth" or "successed_authorization"): the first that
// matches wins, the first such line that is no JSON ends the search with "0" and "0". It
// stops kLoginLookBack bytes back, as if nothing matched. A last line without its line end
// is still being written and is left out. A link (not followed), FIFO (not
// waited on) or anything else but a regular file at a log's place is a log that cannot be
// read; an unreadable current log is reported and the search goes on in the older ones.
SessionPeriod find_session_period(const Message& msg, const EventsLogs& logs);

}  // namespace zorva::prevlogin
