// The seven texts of the event signal on the bus (user, group, event, title, text, icon
// name, priority), built for one message from the D-Bus destination's options. The event
// is read from its pairs under "MSG.zorva-<message type>." or, as the fallback for the
// template's values and the source of the priority, from an events-log line held as JSON
// in MESSAGE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/message.h"
#include "text/json.h"

namespace zorva {

// The destination's options as read for one message; nullopt: the key is absent.
struct EventSignalOptions {
    std::optional<std::string> message_type, event_user, event_group, event_id, event_title, event_icon,
        event_params, event_format, event_priority;
};

struct EventSignal {
    std::string user, group, event, title, text, icon;
    Json priority;  // a text, or the value the events-log line held
};

// MESSAGE read and parsed as JSON at most once per message, for the steps that use it.
class MessageJson {
public:
    explicit MessageJson(const Message& msg) : msg_(msg) {}
    // The parsed document; throws Error when MESSAGE is unreadable or no JSON.
    const Json& get();

private:
    const Message& msg_;
    bool done_ = false;
    std::optional<Json> value_;
    std::optional<PyError> error_;
};

// Each step prints its own diagnostics, as the destination's steps do, and throws only
// what leaves `send`.

// The user argument: the option unless empty ("@all" for everyone: the empty text), else
// the user pair, else the login name of the uid pair.
std::string prepare_event_user(std::string_view option, const Message& msg, std::string_view prefix);
// The group argument, the same way with the group and gid pairs.
std::string prepare_event_group(std::string_view option, const Message& msg, std::string_view prefix);
// The values of the template, one per comma-separated name of `option`, in order; "name_"
// is the event name in the language of LANG. A name that neither the message nor the
// JSON line holds gives the empty text, so later values keep their places.
std::vector<Json> prepare_event_params(std::string_view option, const Message& msg, std::string_view prefix,
                                       std::string_view fallback_prefix, MessageJson* json = nullptr);
// The priority argument: the option unless empty, else the JSON line's "PRIORITY", else
// the message's PRIORITY; the empty text after a printed failure.
Json prepare_event_priority(std::string_view option, const Message& msg, MessageJson* json = nullptr);

// The whole signal; nullopt when the options name no message type (nothing is read).
// Throws Error for a template that cannot be filled.
std::optional<EventSignal> build_event_signal(const EventSignalOptions& options, const Message& msg);

}  // namespace zorva
