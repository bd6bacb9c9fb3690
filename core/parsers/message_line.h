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

}  // namespace zorva
