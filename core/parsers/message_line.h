// The line of a message as the parsers read it: MESSAGE decoded strictly as UTF-8 and
// matched at its start.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/message.h"
#include "support/report_throttle.h"
#include "text/py_regex.h"

namespace zorva {

enum class LineMatch { Matched, NoMatch, Failed };

// Faults of lines that a sender causes at will (a group name that is not UTF-8 in every
// newgrp record): each kind, the error's type, is printed at most once a minute, with the
// count of those held back since the last line in the error's last text (the reason of a
// UnicodeDecodeError).
class LineFaultReports {
public:
    void report(std::string_view label, PyError error, ReportThrottle::Clock::time_point now = ReportThrottle::Clock::now());

private:
    std::mutex mutex_;
    std::map<std::string, ReportThrottle, std::less<>> by_kind_;
};

// Reads MESSAGE into text and matches pattern against it; captures view into text. A value
// that cannot be read or decoded prints the diagnostic pair under label, through `reports`
// when given: Failed.
LineMatch match_message_line(const Message& msg, const Regex& pattern, std::string& text, Captures& captures,
                             std::string_view label, LineFaultReports* reports = nullptr);

// The daemon's own receive time copied into a family's pairs: UNIXTIME, then ISODATE.
void write_receive_time(Message& msg, Field unixtime, Field time);
// The daemon's UNIXTIME.
Field receive_unixtime();

}  // namespace zorva
