// What the login history takes from an event's pairs: strictly decoded texts, the user key
// and domain of a user text, the label of a subject, and the time texts of the history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/message.h"
#include "text/json.h"

namespace zorva::prevlogin {

inline constexpr std::string_view kNoLabel = "no-mandatory-label";
inline constexpr const char* kDefaultDateFormat = "%d.%m.%Y %H:%M:%S";

// The value as text; nullopt when it cannot be read or is not strict UTF-8.
std::optional<std::string> read_text(const Message& msg, Field field);

// "user@Domain@rest": user "user" (case kept), domain "domain" (lower case); no "@": the
// whole text and an empty domain.
struct EventUser {
    std::string user;
    std::string domain;
};
EventUser split_user(std::string_view text);

inline std::string label_of(const std::string& subject) { return subject.empty() ? std::string(kNoLabel) : subject; }

// A user key names a file: "/" would leave the folder and NUL would cut the name.
bool usable_user_key(std::string_view user);

// float(text) as an epoch second rendered in local time with `format`, a strftime text.
// Throws Error: ValueError for a text float() refuses or a time out of range, TypeError for
// a format that is not a text.
std::string render_time(std::string_view text, const Json& format);
// The epoch itself in `format`.
std::string render_epoch(const Json& format);

}  // namespace zorva::prevlogin
