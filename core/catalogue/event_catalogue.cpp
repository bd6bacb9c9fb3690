#include "catalogue/event_catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <unordered_set>

#include "preparation/event_preparation.h"
#include "support/diag.h"
#include "support/driver_options.h"
#include "support/single_instance.h"
#include "support/utf8.h"
#include "text/utf8_decode.h"
#include "system/regular_file.h"

namespace zorva {

namespace {

constexpr const char* kWalkLabel = "ModZorvaEvents.__load_settings()";
constexpr const char* kFileLabel = "ModZorvaEvents.__load_settings_file()";
constexpr const char* kGroupLabel = "ModZorvaEvents.__load_group_settings()";
constexpr const char* kUserLabel = "ModZorvaEvents.__load_user_settings()";

// Far more than entries for every event of a tree take.
constexpr std::size_t kMaxUserSettingsBytes = 1 << 20;

constexpr const char* kFilterKey = "filter-regular-expressions";
constexpr const char* kExcludeKey = "exclude-regular-expressions";

bool py3() { return generation() == Generation::Py3; }

[[noreturn]] void raise(const char* type, const std::string& message) {
    throw Error(PyError{type, {PyArg::native(message)}, {}});
}

PyError no_get_error(const Json& v) {
    // Appended, not "'" + ...: GCC 12 warns falsely (-Wrestrict) on a literal put before a temporary string.
    return PyError{"AttributeError", {PyArg::native(std::string("'").append(python_type_of(v)).append("' object has no attribute 'get'"))}, {}};
}
[[noreturn]] void no_get(const Json& v) { throw Error(no_get_error(v)); }
[[noreturn]] void not_iterable(const Json& v) { raise("TypeError", "'" + python_type_of(v) + "' object is not iterable"); }

// Indexing a non-map by a text key.
[[noreturn]] void bad_index(const Json& v) {
    if (v.is_string()) raise("TypeError", py3() ? "string indices must be integers, not 'str'" : "string indices must be integers");
    if (v.is_array())
        raise("TypeError", py3() ? "list indices must be integers or slices, not str" : "list indices must be integers, not unicode");
    not_iterable(v);
}

void require_key(const Json& key) {
    if (key.is_array() || key.is_object()) raise("TypeError", "unhashable type: '" + python_type_of(key) + "'");
}

// Characters of a text, each as a text: iterating a string.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (char32_t c : decode_utf8_lossy(s)) {
        std::string one;
        append_utf8(one, c);
        out.push_back(std::move(one));
    }
    return out;
}

std::vector<std::string> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw Error(PyError::os(errno, "OSError", path));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Group file: its parsed content whatever its kind, or an empty map after a printed failure.
Json load_group_settings(const std::string& path) {
    try {
        return read_json_file(path);
    } catch (const Error& e) {
        print_pair(kGroupLabel, with_file_named(e.value(), path));
        return Json::object();
    }
}

// The kind of a JSON value as the administrator wrote it.
std::string json_kind(const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "null";
    default: return "a number";
    }
}

// One line about the user settings file, naming it last like its read and parse failures.
void report_user_settings(const std::string& text, const std::string& path) {
    print_pair(kUserLabel, with_file_named(PyError{"ValueError", {PyArg::native(text)}, {}}, path));
}

// The content of the user settings file. It is the administrator's file at a fixed place: a
// link there is not followed, nothing but a regular file is read (a FIFO or a device could
// stall the start or never end), and its size is bounded.
std::string read_user_settings_file(const std::string& path) {
    // Read while the catalogue is being built, under the lock of its single instance: the
    // thread keeps the interpreter, or a thread that waits for the lock while holding it
    // would stop both.
    RegularFile file(path, O_RDONLY, 0, /*let_others_run=*/false);
    std::string content;
    if (static_cast<std::uint64_t>(file.size()) <= kMaxUserSettingsBytes)
        content = file.read_at_most(kMaxUserSettingsBytes, path);
    if (static_cast<std::uint64_t>(file.size()) > kMaxUserSettingsBytes || content.size() > kMaxUserSettingsBytes)
        throw Error(PyError{"ValueError",
                            {PyArg::native(path + " is larger than " + std::to_string(kMaxUserSettingsBytes) +
                                           " bytes, more than any user settings file holds: not read")},
                            {}});
    return content;
}

// An entry's facility or priority that syslog has no name for is still applied: the events
// then take the message's own, as events that name none do. Said once, at load.
void check_syslog_name(const Json& entry, const std::string& entry_name, const char* key, const char* what,
                       const std::vector<std::pair<std::string, int>>& names, const std::string& path) {
    auto value = entry.find(key);
    if (value == entry.end() || !truth(*value)) return;  // an empty override changes nothing
    if (value->is_string() &&
        std::any_of(names.begin(), names.end(), [&](const auto& name) { return name.first == value->get_ref<const std::string&>(); }))
        return;
    std::string known;
    for (const auto& name : names) known += (known.empty() ? "" : ", ") + repr_native(name.first);
    std::string given = value->is_string() ? " " + repr_native(value->get_ref<const std::string&>()) + " is no "
                                           : " is " + json_kind(*value) + ", no ";
    report_user_settings("entry " + entry_name + ": " + key + given + what + " that syslog knows (" + known +
                             "), so its events take the message's own " + what,
                         path);
}

// User settings file: its entries by event file name, or null. Every fault is printed once and
// costs only what it concerns: a file that cannot be read or parsed, or that is not an object,
// gives no entries; an entry that is not an object is left out. An empty file, or one of white
// space only, holds no entries and is no fault.
Json load_user_settings(const std::string& path) {
    Json settings;
    std::string content;
    try {
        content = read_user_settings_file(path);
    } catch (const Error& e) {
        print_pair(kUserLabel, with_filename_shown(e.value()));  // its text names the file
        return nullptr;
    }
    if (content.find_first_not_of(" \t\n\r") == std::string::npos) return nullptr;
    try {
        settings = parse_json_document(content);
    } catch (const Error& e) {
        print_pair(kUserLabel, with_file_named(e.value(), path));
        return nullptr;
    }
    if (settings.is_null()) return nullptr;
    if (!settings.is_object()) {
        report_user_settings("the file holds " + json_kind(settings) +
                                 ", not an object of entries by event file name: ignored, so every event loads as "
                                 "the settings tree has it",
                             path);
        return nullptr;
    }
    Json entries = Json::object();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        std::string name = repr_native(it.key());
        if (!it.value().is_object()) {
            report_user_settings("entry " + name + " is " + json_kind(it.value()) +
                                     ", not an object of settings: skipped, so its events load as the settings tree "
                                     "has them",
                                 path);
            continue;
        }
        check_syslog_name(it.value(), name, "message-syslog-facility", "facility", syslog_facilities(), path);
        check_syslog_name(it.value(), name, "message-syslog-priority", "priority", syslog_priorities(), path);
        entries[it.key()] = std::move(it.value());
    }
    return entries;
}

// The group's names become type_en / type_ru of a non-empty message-params.
void append_group_settings(Json& description, const Json& group_settings) {
    if (!group_settings.is_object()) no_get(group_settings);
    auto gp_it = group_settings.find("group-params");
    Json group_params = gp_it == group_settings.end() ? Json::object() : *gp_it;
    if (!group_params.is_object()) no_get(group_params);
    Json name_en = group_params.contains("name_en") ? group_params["name_en"] : Json("");
    Json name_ru = group_params.contains("name_ru") ? group_params["name_ru"] : Json("");
    auto mp = description.find("message-params");
    if (mp == description.end() || !truth(*mp)) return;
    if (mp->is_array()) bad_index(*mp);
    if (!mp->is_object()) raise("TypeError", "'" + python_type_of(*mp) + "' object does not support item assignment");
    (*mp)["type_en"] = std::move(name_en);
    (*mp)["type_ru"] = std::move(name_ru);
}

// dict.update() of a non-empty map by an override that is not a map.
void update_from_pairs(Json& current, const Json& pairs) {
    if (pairs.is_string()) {
        raise("ValueError", "dictionary update sequence element #0 has length 1; 2 is required");
    }
    if (!pairs.is_array()) not_iterable(pairs);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Json& item = pairs[i];
        std::vector<Json> two;
        if (item.is_array()) {
            for (const Json& x : item) two.push_back(x);
        } else if (item.is_string()) {
            for (auto& c : characters(item.get<std::string>())) two.emplace_back(c);
        } else if (item.is_object()) {
            for (auto it = item.begin(); it != item.end(); ++it) two.emplace_back(it.key());
        } else {
            raise("TypeError", "cannot convert dictionary update sequence element #" + std::to_string(i) + " to a sequence");
        }
        if (two.size() != 2)
            raise("ValueError", "dictionary update sequence element #" + std::to_string(i) + " has length " +
                                    std::to_string(two.size()) + "; 2 is required");
        require_key(two[0]);
        if (!two[0].is_string()) raise("TypeError", "a settings key must be a text");
        current[two[0].get<std::string>()] = std::move(two[1]);
    }
}

// One key of an override: empty overrides change nothing, maps merge one level deep,
// anything else replaces the value whole.
void append_params(Json& description, const Json& override, const std::string& key) {
    if (!truth(override)) return;
    auto cur = description.find(key);
    if (cur != description.end() && truth(*cur) && cur->is_object()) {
        if (override.is_object()) {
            for (auto it = override.begin(); it != override.end(); ++it) (*cur)[it.key()] = it.value();
        } else {
            update_from_pairs(*cur, override);
        }
        return;
    }
    description[key] = override;
}

void append_user_settings(Json& description, const Json& user_settings) {
    if (!truth(user_settings)) return;
    if (!user_settings.is_object()) bad_index(user_settings);
    for (auto it = user_settings.begin(); it != user_settings.end(); ++it) append_params(description, it.value(), it.key());
}

}  // namespace

// A description while it is merged and compiled.
struct EventCatalogue::Draft {
    Json doc;
    // (expression key, field) -> compiled; valid while its pattern equals the text in doc
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Regex>> compiled;

    void compile_expressions() {
        for (const char* key : {kFilterKey, kExcludeKey}) {
            auto value = doc.find(key);
            if (value == doc.end() || !truth(*value)) continue;
            if (!value->is_object()) bad_index(*value);
            for (auto it = value->begin(); it != value->end(); ++it) {
                const Json& text = it.value();
                if (!text.is_string()) {
                    if (text.is_array() || text.is_object()) raise("TypeError", "unhashable type: '" + python_type_of(text) + "'");
                    raise("TypeError", "first argument must be string or compiled pattern");
                }
                auto& slot = compiled[{key, it.key()}];
                const std::string& pattern = text.get_ref<const std::string&>();
                if (slot && slot->pattern() == pattern) continue;  // compiled before: unchanged
                try {
                    slot = std::make_shared<const Regex>(pattern, MatchBudget::Settings);
                } catch (const RegexError& e) {
                    compiled.erase({key, it.key()});
                    raise("error", e.what());
                }
            }
        }
    }

    EventDescriptionPtr finish() const {
        EventDescription::Expressions lists[2];
        const char* keys[2] = {kFilterKey, kExcludeKey};
        for (int k = 0; k < 2; ++k) {
            auto value = doc.find(keys[k]);
            if (value == doc.end() || !truth(*value) || !value->is_object()) continue;
            for (auto it = value->begin(); it != value->end(); ++it) {
                auto found = compiled.find({keys[k], it.key()});
                if (found != compiled.end()) lists[k].emplace_back(it.key(), found->second);
            }
        }
        return std::make_shared<const EventDescription>(doc, std::move(lists[0]), std::move(lists[1]));
    }
};

EventCatalogue::EventCatalogue(const std::string& settings_dir, const std::string& user_settings_file)
    : settings_dir_(settings_dir) {
    load_settings(settings_dir, user_settings_file);
}

void EventCatalogue::register_event(const Json& message_type, const Json& group_value, const EventDescriptionPtr& event) {
    types_.get_or_add(message_type).get_or_add(group_value).push_back(event);
}

void EventCatalogue::load_settings(const std::string& settings_dir, const std::string& user_settings_file) {
    const Json user_settings = load_user_settings(user_settings_file);
    const bool have_user_settings = truth(user_settings);
    std::unordered_set<std::string> found_entries;
    bool walked = false;
    try {
        for (const std::string& group : list_directory(settings_dir)) {
            std::string group_path = settings_dir + "/" + group;
            if (!is_directory(group_path)) continue;
            std::vector<std::string> names = list_directory(group_path);
            Json group_settings = load_group_settings(group_path + "/" + group);
            for (const std::string& name : names) {
                if (name == group) continue;
                std::string path = group_path + "/" + name;
                if (!is_regular_file(path)) continue;

                Json entry;
                if (have_user_settings) {
                    // 2.7 lists byte-string names, equal to the texts of the settings only in ASCII
                    bool comparable = py3() ? valid_utf8(name) : ascii_only(name);
                    auto it = comparable ? user_settings.find(name) : user_settings.end();
                    if (it != user_settings.end()) {
                        entry = *it;
                        found_entries.insert(name);
                    }
                }
                auto enabled = entry.find("enabled");
                if (enabled != entry.end() && !switch_on(*enabled)) {
                    switched_off_.push_back(path);
                    continue;
                }
                load_settings_file(path, entry, group_settings);
            }
        }
        walked = true;
    } catch (const Error& e) {
        print_pair(kWalkLabel, e.value());
    }
    // Only a whole walk knows every event file's name.
    if (!walked || !have_user_settings) return;
    for (auto it = user_settings.begin(); it != user_settings.end(); ++it) {
        if (found_entries.count(it.key())) continue;
        std::string text = "entry " + repr_native(it.key()) + " names no event file of the settings tree " +
                           repr_native(settings_dir) + ", so it changes nothing";
        if (!py3() && !ascii_only(it.key())) text += " (under CPython 2.7 only names in ASCII find their entry)";
        report_user_settings(text, user_settings_file);
    }
}

void EventCatalogue::load_settings_file(const std::string& path, const Json& user_entry, const Json& group_settings) {
    Json loaded;
    try {
        loaded = read_json_file(path);
    } catch (const FileOpenError& e) {
        print_pair(kFileLabel, e.value());
        return;
    } catch (const Error& e) {
        print_line(std::string(kFileLabel) + " " + python_str(e.value()) + ": " + path);
        return;
    }

    try {
        if (!loaded.is_object()) no_get(loaded);
        auto mt = loaded.find("message-type");
        Json types = mt == loaded.end() ? Json::array({""}) : *mt;
        if (!types.is_array()) types = Json::array({types});

        auto prepare = [&](Draft& draft) {
            append_group_settings(draft.doc, group_settings);
            append_user_settings(draft.doc, user_entry);
            draft.compile_expressions();
        };

        const bool several = types.size() > 1;
        for (const Json& type : types) {
            Draft base;
            base.doc = several ? loaded : std::move(loaded);  // copy "as loaded" for each type
            base.doc["message-type"] = type;
            auto gv = base.doc.find("message-group-values");
            Json values = gv == base.doc.end() ? Json() : *gv;

            if (values.is_object()) {
                for (auto it = values.begin(); it != values.end(); ++it) {
                    Draft copy;
                    copy.doc = base.doc;
                    append_user_settings(copy.doc, it.value());
                    prepare(copy);
                    require_key(type);
                    register_event(type, Json(it.key()), copy.finish());
                }
            } else if (truth(values)) {
                std::vector<Json> items;
                if (values.is_string()) {
                    for (auto& c : characters(values.get<std::string>())) items.emplace_back(c);
                } else if (values.is_array()) {
                    items.assign(values.begin(), values.end());
                } else {
                    not_iterable(values);
                }
                // One description serves every value. Each value prepares it again; the
                // values registered so far share the last preparation that succeeded.
                Draft shared = std::move(base);
                std::vector<Json> registered;
                auto flush = [&] {
                    if (registered.empty()) return;
                    EventDescriptionPtr event = shared.finish();
                    for (const Json& v : registered) register_event(type, v, event);
                };
                try {
                    for (const Json& v : items) {
                        Draft next = shared;
                        prepare(next);
                        require_key(type);
                        require_key(v);
                        shared = std::move(next);
                        registered.push_back(v);
                    }
                } catch (...) {
                    flush();
                    throw;
                }
                flush();
            } else {
                prepare(base);
                require_key(type);
                register_event(type, "", base.finish());
            }
        }
    } catch (const Error& e) {
        // which file: an invalid expression or a wrong kind of value says nothing of it
        print_pair(kFileLabel, with_file_named(e.value(), path));
    }
}

namespace {
// Never destroyed: parser threads may still read the catalogue while the process exits.
SingleInstance<const EventCatalogue>& process_catalogue() {
    static auto* holder = new SingleInstance<const EventCatalogue>;
    return *holder;
}
}  // namespace

std::optional<PyError> EventCatalogue::message_type_mistake(std::string_view message_type) const {
    const EventGroups* groups = get_event_groups(message_type);
    if (groups && !groups->empty()) return std::nullopt;
    std::vector<std::string> known;
    for (const auto& [type, type_groups] : types_.entries())
        if (type.is_string() && !type_groups.empty()) known.push_back(type.get<std::string>());
    return message_type_without_events(message_type, known, settings_dir_);
}

const EventCatalogue& EventCatalogue::instance() { return instance(kDefaultSettingsDir, kDefaultUserSettingsFile); }

const EventCatalogue& EventCatalogue::instance(const std::string& settings_dir, const std::string& user_settings_file) {
    return process_catalogue().get(settings_dir, user_settings_file);
}

}  // namespace zorva
