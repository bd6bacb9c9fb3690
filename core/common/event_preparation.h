// Event preparation: the event pairs, the process title, the priority and the unique
// identifier of a message whose catalogue event is known, then the identity steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json.h"
#include "support/message.h"
#include "common/message_params.h"
#include "support/runtime.h"

namespace zorva {

// Facility name to code (24 entries) and severity name to code (12 entries), in the order
// the service class defines them.
const std::vector<std::pair<std::string, int>>& syslog_facilities();
const std::vector<std::pair<std::string, int>>& syslog_priorities();

// "MSG.zorva-<type>." or "MSG.zorva-syslog." for a type that is false by truth. Under 2.7
// a type with a character outside ASCII throws Error(UnicodeEncodeError).
std::string event_prefix(const Json& type, Generation g = generation());
// The same into a buffer the caller keeps.
void event_prefix(std::string& out, const Json& type, Generation g = generation());

// Writes a constant as a message value: texts as they are; any other kind throws
// Error(ValueError), as the log message refuses it.
void write_constant(Message& msg, std::string_view name, const Json& value);

// Whole steps, in this order: prefix, constant pairs, process title, copied pairs,
// priority, unique identifier, sudo flag, user, group, account type. Errors that a step
// does not catch leave as Error, with the pairs of the earlier steps written.
void prepare_event(Message& msg, const MessageParams& params);

// ".auditd.proctitle" with its tabs turned into blanks; nothing for an empty value.
void prepare_proctitle(Message& msg);
// facility * 8 + severity from the event's names, else the message's own FACILITY and
// PRIORITY, else 1 and 5. Never throws; on any failure the priority stays as it was.
void prepare_priority(Message& msg, const MessageParams& params) noexcept;
// Writes "<prefix>unique_id" = "<epoch seconds, 3 decimals>:<counter>" and advances the
// counter; one atomic step, so concurrent events never share a counter value.
void prepare_unique_id(Message& msg, std::string_view prefix);

// Even-length hexadecimal text to bytes, NUL bytes as blanks, then strict UTF-8;
// nullopt when any of that fails.
std::optional<std::string> hex_decode(std::string_view text, Generation g = generation());

// The next counter value a unique identifier will carry (0 for the first event).
std::uint64_t message_counter();

}  // namespace zorva
