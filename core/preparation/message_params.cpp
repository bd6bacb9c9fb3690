#include "preparation/message_params.h"

#include "support/error.h"
#include "support/runtime.h"

namespace zorva {

namespace {
constexpr std::array<std::string_view, MessageParams::kFieldCount> kAttributes = {
    "type",   "syslog_facility", "syslog_priority", "main",           "extend",
    "check_sudo", "need_username", "need_groupname", "need_account_type_from_id",
    "need_account_type_from_name"};
constexpr std::array<std::string_view, MessageParams::kFieldCount> kKeys = {
    "message-type", "message-syslog-facility", "message-syslog-priority", "message-params",
    "extend-message-params", "check-sudo", "get-username-from-id", "get-groupname-from-id",
    "get-account-type-from-id", "get-account-type-from-name"};

// Defaults are never written, so every object shares them.
const std::shared_ptr<const Json>& default_text() {
    static const auto v = std::make_shared<const Json>("");
    return v;
}
const std::shared_ptr<const Json>& default_map() {
    static const auto v = std::make_shared<const Json>(Json::object());
    return v;
}
const std::shared_ptr<const Json>& default_of(std::size_t f) {
    return f <= MessageParams::SyslogPriority ? default_text() : default_map();
}
}  // namespace

std::string_view MessageParams::attribute_name(Field f) { return kAttributes[f]; }
std::string_view MessageParams::event_key(Field f) { return kKeys[f]; }

MessageParams::MessageParams() {
    // The defaults live as long as the process: pointing at them needs no count.
    for (std::size_t f = 0; f < kFieldCount; ++f) fields_[f] = std::shared_ptr<const Json>(std::shared_ptr<const Json>(), default_of(f).get());
}

bool MessageParams::is_default(Field f) const { return fields_[f] == default_of(f); }

namespace {
// owner: what keeps the description alive, or null for a description that outlives the answer.
MessageParams params_of(const Json* event, const std::shared_ptr<const Json>& owner) {
    MessageParams params;
    if (!event || !truth(*event)) return params;
    if (!event->is_object())
        throw Error({"AttributeError",
                     {PyArg::native("'" + python_type_of(*event) + "' object has no attribute 'get'")},
                     {}});
    for (std::size_t f = 0; f < MessageParams::kFieldCount; ++f) {
        auto field = static_cast<MessageParams::Field>(f);
        auto it = event->find(MessageParams::event_key(field));
        // Aliasing: the field points into the description (and with an owner keeps all of it alive).
        if (it != event->end()) params.set(field, std::shared_ptr<const Json>(owner, &*it));
    }
    return params;
}
}  // namespace

MessageParams get_message_params(const EventSettings& event) { return params_of(event.get(), event); }

MessageParams borrowed_message_params(const Json& event) { return params_of(&event, nullptr); }

}  // namespace zorva
