// The event catalogue: the configured events by message type and group value, loaded once
// per process from the event settings tree and the user settings file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/event_filters.h"
#include "preparation/event_preparation.h"
#include "preparation/message_params.h"
#include "text/json.h"
#include "text/py_regex.h"
#include "support/text_hash.h"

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

// Keys of the catalogue's maps compare as the interpreter's dictionary keys do: texts by
// text, numbers and true/false by value, null with null.
bool same_key(const Json& a, const Json& b);

// An insertion-ordered map keyed by JSON scalars, with a fast path for text keys.
template <class V>
class KeyedMap {
public:
    const V* find(std::string_view text) const {
        if (slots_.empty()) return nullptr;
        // Open addressing on a table at most half full, keyed by a hash of the text and
        // compared in full: a look-up runs once per record, and a chained map's division and
        // node cost more than the few lines this touches.
        std::uint64_t h = ValueNameHash{}(text) | 1;
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (!slot.hash) return nullptr;
            if (slot.hash == h && keys_[slot.index] == text) return &entries_[slot.index].second;
        }
    }
    const V* find_key(const Json& key) const {
        if (key.is_string()) return find(std::string_view(key.get_ref<const std::string&>()));
        for (const auto& [k, v] : entries_)
            if (same_key(k, key)) return &v;
        return nullptr;
    }
    V& get_or_add(const Json& key) {
        if (V* found = const_cast<V*>(find_key(key))) return *found;
        keys_.push_back(key.is_string() ? key.get<std::string>() : std::string());
        entries_.emplace_back(key, V{});
        if (key.is_string()) index(entries_.size() - 1);
        return entries_.back().second;
    }
    const std::vector<std::pair<Json, V>>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty
        std::uint32_t index = 0;
    };
    void index(size_t at) {
        if ((indexed_ + 1) * 2 > slots_.size()) {
            // Twice the size, every text key placed again.
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
            indexed_ = 0;
            for (const Slot& slot : old)
                if (slot.hash) place(slot.hash, slot.index);
        }
        place(ValueNameHash{}(keys_[at]) | 1, static_cast<std::uint32_t>(at));
    }
    void place(std::uint64_t h, std::uint32_t at) {
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i].hash) i = (i + 1) & mask;
        slots_[i] = Slot{h, at};
        ++indexed_;
    }

    std::vector<std::pair<Json, V>> entries_;
    std::vector<std::string> keys_;  // the text of each entry's key, empty for other keys
    std::vector<Slot> slots_;        // a power of two in size
    size_t indexed_ = 0;
};

// Group value -> its events in registration order.
using EventGroups = KeyedMap<EventList>;

class EventCatalogue {
public:
    static constexpr const char* kDefaultSettingsDir = "/usr/share/syslog-ng-mod-zorva/event-settings";
    static constexpr const char* kDefaultUserSettingsFile = "/etc/zorva-syslog.conf";

    // Loads the whole tree; broken or missing files are reported on the diagnostics output
    // and skipped, never thrown.
    EventCatalogue(const std::string& settings_dir, const std::string& user_settings_file);

    // The group map of a message type, or nullptr when nothing was registered under it.
    // Exact look-up; the same map on every call.
    const EventGroups* get_event_groups(std::string_view message_type) const { return types_.find(message_type); }
    // Any JSON scalar, compared as the interpreter compares dictionary keys.
    const EventGroups* get_event_groups_for_key(const Json& message_type) const { return types_.find_key(message_type); }

    // Every message type with its group map, in order of first registration.
    const KeyedMap<EventGroups>& message_types() const { return types_; }

    // The process-wide catalogue. The first call that succeeds builds it with its arguments;
    // later calls return it and ignore theirs. Safe to call from any thread; a construction
    // that throws leaves no catalogue and the next call builds again.
    static const EventCatalogue& instance();
    static const EventCatalogue& instance(const std::string& settings_dir, const std::string& user_settings_file);

private:
    struct Draft;
    KeyedMap<EventGroups> types_;

    void load_settings(const std::string& settings_dir, const std::string& user_settings_file);
    void load_settings_file(const std::string& path, const Json& user_entry, const Json& group_settings);
    void register_event(const Json& message_type, const Json& group_value, const EventDescriptionPtr& event);
};

}  // namespace zorva
