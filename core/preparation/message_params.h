// Event parameters: the output instructions of one catalogue event.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "text/json.h"

namespace zorva {

class PreparationPlan;

// The catalogue keeps each event description alive as a shared, never-changed value;
// parameters built from it share its maps instead of copying them.
using EventSettings = std::shared_ptr<const Json>;

class MessageParams {
public:
    enum Field {
        Type,
        SyslogFacility,
        SyslogPriority,
        Main,
        Extend,
        CheckSudo,
        NeedUsername,
        NeedGroupname,
        NeedAccountTypeFromId,
        NeedAccountTypeFromName,
    };
    static constexpr std::size_t kFieldCount = 10;

    // Attribute name ("type", "syslog_facility", ... "need_account_type_from_name").
    static std::string_view attribute_name(Field f);
    // Description key ("message-type", ... "get-account-type-from-name").
    static std::string_view event_key(Field f);

    // Defaults: empty texts for the first three fields, empty maps for the others.
    MessageParams();

    const Json& get(Field f) const { return *fields_[f]; }
    // The shared value itself, for a binding that keeps one object per shared map.
    const std::shared_ptr<const Json>& shared(Field f) const { return fields_[f]; }
    // true while a field holds its default rather than a value of a description.
    bool is_default(Field f) const;
    // A changed field no longer matches a plan read from the old values: the plan is dropped.
    void set(Field f, std::shared_ptr<const Json> value) {
        fields_[f] = std::move(value);
        plan_ = nullptr;
    }

    // The preparation read once from these very values (a catalogue event's), or nullptr.
    const PreparationPlan* plan() const { return plan_; }
    // plan must have been read from these values and outlive every copy of them.
    void use_plan(const PreparationPlan* plan) { plan_ = plan; }

    const Json& type() const { return get(Type); }
    const Json& syslog_facility() const { return get(SyslogFacility); }
    const Json& syslog_priority() const { return get(SyslogPriority); }
    const Json& main() const { return get(Main); }
    const Json& extend() const { return get(Extend); }
    const Json& check_sudo() const { return get(CheckSudo); }
    const Json& need_username() const { return get(NeedUsername); }
    const Json& need_groupname() const { return get(NeedGroupname); }
    const Json& need_account_type_from_id() const { return get(NeedAccountTypeFromId); }
    const Json& need_account_type_from_name() const { return get(NeedAccountTypeFromName); }

private:
    std::array<std::shared_ptr<const Json>, kFieldCount> fields_;
    const PreparationPlan* plan_ = nullptr;
};

// Parameters of one description; defaults for a null pointer or a description that is
// false by truth. Throws Error(AttributeError) for a true description that is not a map.
MessageParams get_message_params(const EventSettings& event);

// The same parameters pointing into a description without sharing its ownership, for one that
// outlives them (the catalogue's own): copies cost no reference counting.
MessageParams borrowed_message_params(const Json& event);

}  // namespace zorva
