// Reader of the container daemon's audit records: "dockerd.audit" and six "|"-separated
// fields (the last one "id=..."), optionally followed by a payload up to the line's end.
#pragma once

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

class ContainerAuditReader {
public:
    // Compiles the record pattern (throws RegexError).
    ContainerAuditReader();

    // A record gets docker.uid, .user, .machineid, .type (the record's own type field),
    // .result, .id, .payload (only with a tail), .unixtime and .time (UNIXTIME and ISODATE
    // as read): Classify. Any other line: Reject, nothing written. Nothing is caught: a
    // MESSAGE that is not UTF-8 throws the decoder's error before anything is written, and
    // read or write failures propagate with the pairs written so far left in place.
    Verdict read(Message& msg) const;

private:
    Regex pattern_;
};

}  // namespace zorva
