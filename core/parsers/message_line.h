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

// Who can make a line that fails: any user (a group name that is not UTF-8 in every newgrp
// record), or no user, so that its fault points at the host (a kernel record that cannot be
// decoded).
enum class LineSource { Users, Host };

// Faults of lines that a sender causes at will: each kind, the error's type, is printed at
// most once a minute, with the count of those held back since the last line in the error's
// last text (the reason of a UnicodeDecodeError). The faults of lines no user writes are
// counted apart and say so, so that a user's flood never folds them into its own count.
class LineFaultReports {
public:
    // `users_write`: whether a line read is one any user can write; without it every line is.
    // A MESSAGE that cannot be read at all shows nobody's text: it goes with the users'.
    explicit LineFaultReports(bool (*users_write)(std::string_view line) = nullptr) : users_write_(users_write) {}

    LineSource source_of(const std::string* line) const {
        if (!line) return LineSource::Users;
        return !users_write_ || users_write_(*line) ? LineSource::Users : LineSource::Host;
    }
    void report(std::string_view label, PyError error, ReportThrottle::Clock::time_point now = ReportThrottle::Clock::now(),
                LineSource source = LineSource::Users);

private:
    bool (*users_write_)(std::string_view line);
    std::mutex mutex_;
    std::map<std::pair<LineSource, std::string>, ReportThrottle, std::less<>> by_kind_;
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
