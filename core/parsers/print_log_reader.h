// Reader of the print server's access-log lines for new jobs and submitted documents.
#pragma once

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

class PrintLogReader {
public:
    // Compiles the access-log pattern (throws RegexError).
    PrintLogReader();

    // A matching line of a "Create-Job" or "Send-Document" operation (found anywhere in the
    // operation field, "Create-Job" first) gets printing.type, .product_name, .success,
    // .unixtime (UNIXTIME as read), .time (ISODATE as read), .group and .user ("-" written as
    // empty): Classify. A matching line of another operation: Reject, nothing written. A line
    // that does not match: Classify, nothing written. MESSAGE that cannot be read or decoded:
    // the pair "ModZorvaPrintingParser.parse()" and the error is printed, Classify, nothing
    // written. Write failures propagate.
    Verdict read(Message& msg) const;

private:
    Regex pattern_;
};

}  // namespace zorva
