// The event catalogue: the configured events by message type and group value, loaded once
// per process from the event settings tree and the user settings file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/event_filters.h"
#include "preparation/event_preparation.h"
#include "preparation/message_params.h"
#include "text/json.h"
#include "text/keyed_map.h"
#include "text/py_regex.h"

namespace zorva {

// Compiled expressions by field name (the first of that name), as the filter tests take them.
class ExpressionPatterns final : public FilterPatterns {
public:
    using Expressions = std::vector<std::pair<std::string, std::shared_ptr<const Regex>>>;
    explicit ExpressionPatterns(const Expressions& expressions) : expressions_(expressions) {}
    const Regex* pattern(std::string_view field) const override {
        for (const auto& [name, regex] : expressions_)
            if (name == field) return regex.get();
        return nullptr;
    }

private:
    const Expressions& expressions_;
};

// One registered event: its merged settings and its compiled expressions. Immutable and
// shared: a file whose group values form a list registers one description under each value.
class EventDescription {
public:
    // field name -> compiled expression, in the order of the settings object
    using Expressions = ExpressionPatterns::Expressions;

    EventDescription(Json settings, Expressions filter, Expressions exclude)
        : settings_(std::move(settings)),
          filter_(std::move(filter)),
          exclude_(std::move(exclude)),
          params_(borrowed_message_params(settings_)),
          filters_(compact_filters()),
          plan_(params_) {
        if (plan_.usable()) params_.use_plan(&plan_);
    }
    // The parameters point into settings_: the description stays where it was built.
    EventDescription(const EventDescription&) = delete;
    EventDescription& operator=(const EventDescription&) = delete;

    // The whole description. `message-type` holds the one type it is registered under (or the
    // user's override of it); "filter-regular-expressions" and "exclude-regular-expressions"
    // still hold the expression texts, compiled in the lists below.
    const Json& settings() const { return settings_; }
    const Expressions& filter_expressions() const { return filter_; }
    const Expressions& exclude_expressions() const { return exclude_; }
    // Its output parameters, read once; they point into the description and carry its
    // preparation plan when it has one.
    const MessageParams& params() const { return params_; }
    // The four filter tests in their compact form, built once; they point into the description.
    const CompactFilters& filters() const { return filters_; }

private:
    CompactFilters compact_filters() const {
        ExpressionPatterns filter(filter_), exclude(exclude_);
        return CompactFilters(settings_, filter, &exclude);
    }

    Json settings_;
    Expressions filter_;
    Expressions exclude_;
    MessageParams params_;
    CompactFilters filters_;
    PreparationPlan plan_;
};

using EventDescriptionPtr = std::shared_ptr<const EventDescription>;
using EventList = std::vector<EventDescriptionPtr>;

// Group value -> its events in registration order.
using EventGroups = KeyedMap<EventList>;

class EventCatalogue {
public:
    static constexpr const char* kDefaultSettingsDir = "/usr/share/syslog-ng-mod-zorva/event-settings";
    static constexpr const char* kDefaultUserSettingsFile = "/etc/zorva-syslog.conf";

    // Loads the whole tree; broken or missing files, and user settings that cannot apply, are
    // reported on the diagnostics output and skipped, never thrown.
    EventCatalogue(const std::string& settings_dir, const std::string& user_settings_file);

    // The root of the settings tree it was loaded from.
    const std::string& settings_dir() const { return settings_dir_; }

    // The group map of a message type, or nullptr when nothing was registered under it.
    // Exact look-up; the same map on every call.
    const EventGroups* get_event_groups(std::string_view message_type) const { return types_.find(message_type); }
    // Any JSON scalar, compared as the interpreter compares dictionary keys.
    const EventGroups* get_event_groups_for_key(const Json& message_type) const { return types_.find_key(message_type); }

    // The diagnostic of a parser's message_type under which the catalogue holds no event;
    // nullopt when it holds some.
    std::optional<PyError> message_type_mistake(std::string_view message_type) const;

    // Every message type with its group map, in order of first registration.
    const KeyedMap<EventGroups>& message_types() const { return types_; }

    // The paths of the event files that the user settings file switched off, in walk order:
    // what an explanation of a missing event names. Nothing on a message's path reads it.
    const std::vector<std::string>& switched_off() const { return switched_off_; }

    // The process-wide catalogue. The first call that succeeds builds it with its arguments;
    // later calls return it and ignore theirs. Safe to call from any thread; a construction
    // that throws leaves no catalogue and the next call builds again.
    static const EventCatalogue& instance();
    static const EventCatalogue& instance(const std::string& settings_dir, const std::string& user_settings_file);

private:
    struct Draft;
    std::string settings_dir_;
    KeyedMap<EventGroups> types_;
    std::vector<std::string> switched_off_;

    void load_settings(const std::string& settings_dir, const std::string& user_settings_file);
    void load_settings_file(const std::string& path, const Json& user_entry, const Json& group_settings);
    void register_event(const Json& message_type, const Json& group_value, const EventDescriptionPtr& event);
};

}  // namespace zorva
