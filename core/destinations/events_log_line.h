// The line of the protected events log: the message's four fixed values and its event
// pairs under one prefix, nested at the dots and written as json.dumps(obj,
// ensure_ascii=False) writes it, followed by a line feed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/message.h"
#include "text/json.h"

namespace zorva {

using FlatPairs = std::vector<std::pair<std::string, std::string>>;

// One object level per dot of each name, members in order of first insertion; a later
// leaf replaces an object in its place. Throws Error (ValueError) when a name would pass
// through a member that holds a text.
Json nest_dotted(const FlatPairs& flat);

// `names`: every name the message lists. Reads PRIORITY, HOST, FACILITY, ISODATE and every
// listed name under "MSG.<prefix>." with a non-empty value. Throws Error before anything
// is written: UnicodeDecodeError for a listed name or a used value that is not UTF-8, the
// nesting failure, or a failure of the message itself.
std::string events_log_line(const Message& msg, const std::vector<std::string>& names, std::string_view prefix);

}  // namespace zorva
