// The line of a message as the parsers read it: MESSAGE decoded strictly as UTF-8 and
// matched at its start.
#pragma once

#include <string>
#include <string_view>

#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

enum class LineMatch { Matched, NoMatch, Failed };

// Reads MESSAGE into text and matches pattern against it; captures view into text. A value
// that cannot be read or decoded prints the diagnostic pair under label: Failed.
LineMatch match_message_line(const Message& msg, const Regex& pattern, std::string& text, Captures& captures,
                             std::string_view label);

// The daemon's own receive time copied into a family's pairs: UNIXTIME, then ISODATE.
void write_receive_time(Message& msg, Field unixtime, Field time);
// The daemon's UNIXTIME.
Field receive_unixtime();

}  // namespace zorva
