// The start and end of a session that ended: the session-end event's own times, or else the
// successful authorization that opened the session, found in the protected events logs.
#pragma once

#include <string>
#include <vector>

#include "support/message.h"

namespace zorva::prevlogin {

struct EventsLogs {
    std::string current;   // the protected events log
    std::string rotated;   // its previous generation
    std::string previous;  // the older location, read when the rotated log cannot be
};

// Epoch-second texts; "0" and "0" when no period can be established.
struct SessionPeriod {
    std::string start = "0";
    std::string end = "0";
};

// The event's start and end when the start is given and not after the end; else the
// newest successful authorization with the session's pid, executable and user that is not
// after the end. Throws Error only when a given start or the end is no whole number.
SessionPeriod find_session_period(const Message& msg, const EventsLogs& logs);

// Lines naming a successful authorization (a JSON string "successed_auth" or
// "successed_authorization"), oldest first: the rotated log (or, when it cannot be read,
// the older one), then the current log. A last line without its line end is still being
// written and is left out. A link (not followed), FIFO (not waited on) or anything else but a
// regular file at a log's place is a log that cannot be read. Reports an unreadable current
// log; never throws.
std::vector<std::string> find_authorizations(const EventsLogs& logs);

}  // namespace zorva::prevlogin
