/*
 * Holds the fixed tables of option names and choosing values for the parser, destination and
 * source drivers, and turns a driver's given options into a DriverChoice: the chosen text, or
 * ValueError diagnostics each tagged with the option they concern. Each choose_* function checks
 * the given names against its accepted table through add_unknown_options, then reads the choosing
 * option. When a choice is absent and an unknown name was already reported, it skips the "no such
 * choice" diagnostic. Texts are quoted with repr_native, so they look as the interpreter's repr
 * shows them. report_configuration_mistake prints each distinct label and error pair once per
 * process.
 */
#include "support/driver_options.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "support/diag.h"

namespace zorva {

namespace {

// unknown_options compares given names against exactly this list, so a parser option becomes
// accepted only by being listed here.
constexpr std::string_view kParserOptions[] = {"message_type", "message_group_key"};
// choose_parser never checks message_type against this list: any text is chosen, and the list only
// fills the diagnostic for a missing message_type.
constexpr std::string_view kParserTypes[] = {"usb_preparser", "audit", "context", "digsig",   "dpkg",
                                             "network",       "usb",   "printing", "oom",     "safepolicy",
                                             "pam",           "ovs",   "docker",  "oned"};

// choose_destination chooses only a text listed here, and destination_option_names maps each of
// these to its own name list.
constexpr std::string_view kDestinationTypes[] = {"prevlogin", "dbus", "log_control"};
// Every destination list starts with destination_type so that the choosing option itself is never
// reported as unknown.
constexpr std::string_view kPrevloginOptions[] = {"destination_type", "prevlogin_files_dir", "prevlogin_file_path"};
constexpr std::string_view kDbusOptions[] = {"destination_type", "message_type", "event_user",
                                             "event_group",      "event_id",     "event_title",
                                             "event_icon",       "event_params", "event_format",
                                             "event_priority"};
constexpr std::string_view kLogControlOptions[] = {"destination_type", "log", "prefix"};
constexpr std::string_view kSourceOptions[] = {"source_type", "source_subgroup"};
constexpr std::string_view kSourceTypes[] = {"resources"};
// The subgroup, not source_type, is what choose_source returns as its chosen text.
constexpr std::string_view kSourceSubgroups[] = {"diskspace", "ram", "quota"};

// Where the package installs the example settings tree.
constexpr std::string_view kExampleSettingsDir = "/usr/share/doc/syslog-ng-mod-zorva/examples/event-settings";

// Joins the names as repr texts separated by ", ", e.g. {"log", "prefix"} gives 'log', 'prefix'
// under Python 3; an empty list gives an empty string.
std::string quoted_list(OptionNames names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += repr_native(n);
    }
    return out;
}

// The single native-str argument makes python_repr show ValueError('...') under 3 and
// ValueError('...',) under 2.7.
PyError value_error(const std::string& text) { return {"ValueError", {PyArg::native(text)}, {}}; }

}  // namespace

OptionNames parser_option_names() { return kParserOptions; }
OptionNames parser_message_types() { return kParserTypes; }
OptionNames destination_types() { return kDestinationTypes; }

// The comparison is exact and case-sensitive: "DBus" falls through to the merged list.
OptionNames destination_option_names(std::string_view destination_type) {
    if (destination_type == "prevlogin") return kPrevloginOptions;
    if (destination_type == "dbus") return kDbusOptions;
    if (destination_type == "log_control") return kLogControlOptions;
    // A type that chooses nothing: any destination's names, each once.
    static const std::vector<std::string_view> any = [] {
        // Built once as a function-local static, keeping first-seen order: destination_type and
        // the prevlogin names, the nine other dbus names, then log and prefix, 14 in all.
        std::vector<std::string_view> names;
        for (OptionNames list : {OptionNames(kPrevloginOptions), OptionNames(kDbusOptions), OptionNames(kLogControlOptions)})
            for (std::string_view n : list)
                if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        return names;
    }();
    // The span points into the static vector, so it stays valid for the life of the process.
    return any;
}

OptionNames source_option_names() { return kSourceOptions; }
OptionNames source_types() { return kSourceTypes; }
OptionNames source_subgroups() { return kSourceSubgroups; }

// Checks names in the order given and keeps duplicates, so an unknown name given twice is listed
// twice. For example, {"log", "prfix"} read by "the log_control destination" gives "unknown option
// 'prfix': the log_control destination reads 'destination_type', 'log', 'prefix'".
std::optional<PyError> unknown_options(const std::vector<std::string>& given, OptionNames accepted,
                                       std::string_view reader) {
    std::vector<std::string_view> unknown;
    for (const std::string& name : given)
        if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) unknown.emplace_back(name);
    if (unknown.empty()) return std::nullopt;
    std::string text = unknown.size() == 1 ? "unknown option " : "unknown options ";
    text += quoted_list(unknown);
    text += ": ";
    text += reader;
    text += " reads ";
    text += quoted_list(accepted);
    return value_error(text);
}

// For example, source_type "disk" gives "unknown source_type 'disk': accepted 'resources'", and no
// value gives "no source_type: accepted 'resources'"; a non-empty `otherwise` is appended after
// one space.
PyError unknown_choice(std::string_view option, const std::optional<std::string>& value, OptionNames accepted,
                       std::string_view otherwise) {
    std::string text = value ? "unknown " + std::string(option) + " " + repr_native(*value)
                             : "no " + std::string(option);
    text += ": accepted " + quoted_list(accepted);
    if (!otherwise.empty()) text.append(" ").append(otherwise);
    return value_error(text);
}

PyError missing_option(std::string_view option, std::string_view consequence) {
    return value_error("no " + std::string(option) + ": " + std::string(consequence));
}

// An empty catalogue points at the settings tree and the example tree to copy; otherwise the
// message lists the message types the catalogue does have events of.
PyError message_type_without_events(std::string_view message_type, const std::vector<std::string>& catalogue_types,
                                    std::string_view settings_dir) {
    std::string text = "message_type " + repr_native(message_type) + " has no event in the catalogue";
    if (catalogue_types.empty()) {
        text += ", which is empty: its events come from the settings tree " + repr_native(settings_dir) +
                "; copy the example tree there, e.g. from " + repr_native(kExampleSettingsDir);
    } else {
        std::vector<std::string_view> names(catalogue_types.begin(), catalogue_types.end());
        text += ": it has events of " + quoted_list(names);
    }
    return value_error(text);
}

// Linear search; if an option appears twice in texts, the first one wins.
std::optional<std::string> GivenOptions::text(std::string_view name) const {
    for (const auto& [option, text] : texts)
        if (option == name) return text;
    return std::nullopt;
}

namespace {

bool listed(OptionNames names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

// Adds the diagnostic of the names not accepted; true when there was one.
bool add_unknown_options(DriverChoice& choice, const GivenOptions& options, OptionNames accepted,
                         std::string_view reader) {
    // The diagnostic is tagged with the first unknown name in the order given, which is what the
    // find_if below locates.
    auto mistake = unknown_options(options.names, accepted, reader);
    if (!mistake) return false;
    auto first = std::find_if(options.names.begin(), options.names.end(),
                              [&](const std::string& name) { return !listed(accepted, name); });
    choice.mistakes.push_back({std::move(*mistake), *first});
    return true;
}

}  // namespace

DriverChoice choose_parser(const GivenOptions& options) {
    DriverChoice choice;
    // With no options at all the name check is skipped, type stays nullopt, and only the missing
    // message_type is reported.
    bool unknown_names = options.any && add_unknown_options(choice, options, kParserOptions, "a parser");
    std::optional<std::string> type = options.any ? options.text("message_type") : std::nullopt;
    // An unknown name is most likely the missing one misspelt: that diagnostic says enough.
    if (!type && !unknown_names)
        choice.mistakes.push_back(
            {unknown_choice("message_type", std::nullopt, kParserTypes, "or a message type of the catalogue"),
             "message_type"});
    // The message_type is chosen even when unknown-name mistakes were recorded; chosen is nullopt
    // only when message_type is absent.
    choice.chosen = std::move(type);
    return choice;
}

// For example, {destination_type: "dbus", event_id: ...} without message_type is chosen as "dbus"
// but carries the missing_option diagnostic. {destination_type: "mail"} is checked against the
// merged name list and reports the unknown destination_type 'mail'.
DriverChoice choose_destination(const GivenOptions& options) {
    DriverChoice choice;
    if (!options.any) {
        choice.mistakes.push_back({unknown_choice("destination_type", std::nullopt, kDestinationTypes), "destination_type"});
        return choice;
    }
    std::optional<std::string> type = options.text("destination_type");
    bool chosen = type && listed(kDestinationTypes, *type);
    // Gives the reader named in the unknown-option text, e.g. "the dbus destination", or "a
    // destination" when nothing is chosen.
    std::string reader = chosen ? "the " + *type + " destination" : "a destination";
    // An unlisted or absent type passes "", which yields the merged list, so any destination's
    // names are accepted rather than reported twice.
    bool unknown_names = add_unknown_options(choice, options, destination_option_names(chosen ? *type : ""), reader);
    if (chosen) {
        // The D-Bus destination then sends nothing, and would say nothing either.
        if (*type == "dbus" && !unknown_names && !options.text("message_type"))
            choice.mistakes.push_back({missing_option("message_type", "the dbus destination sends nothing"), "message_type"});
        choice.chosen = std::move(type);
        return choice;
    }
    // A missing type next to an unknown name is most likely that name misspelt: said already.
    if (type || !unknown_names)
        choice.mistakes.push_back({unknown_choice("destination_type", type, kDestinationTypes), "destination_type"});
    return choice;
}

// A source chooses only with source_type "resources" and a listed subgroup. For example,
// {source_type: resources, source_subgroup: ram} chooses "ram". Without source_subgroup and with
// no unknown names, it reports "no source_subgroup: accepted 'diskspace', 'ram', 'quota'".
DriverChoice choose_source(const GivenOptions& options) {
    DriverChoice choice;
    if (!options.any) {
        choice.mistakes.push_back({unknown_choice("source_type", std::nullopt, kSourceTypes), "source_type"});
        return choice;
    }
    bool unknown_names = add_unknown_options(choice, options, kSourceOptions, "a source");
    std::optional<std::string> type = options.text("source_type");
    // A missing choice next to an unknown name is most likely that name misspelt: said already.
    if (!type || !listed(kSourceTypes, *type)) {
        if (type || !unknown_names) choice.mistakes.push_back({unknown_choice("source_type", type, kSourceTypes), "source_type"});
        return choice;
    }
    std::optional<std::string> subgroup = options.text("source_subgroup");
    if (subgroup && listed(kSourceSubgroups, *subgroup)) {
        choice.chosen = std::move(subgroup);
        return choice;
    }
    if (subgroup || !unknown_names)
        choice.mistakes.push_back({unknown_choice("source_subgroup", subgroup, kSourceSubgroups), "source_subgroup"});
    return choice;
}

// Only the exact text "usb_preparser" answers false.
bool parser_reads_options(std::string_view message_type) { return message_type != "usb_preparser"; }

void report_configuration_mistake(std::string_view label, const PyError& error) {
    static std::mutex lock;
    static std::set<std::string> reported;
    // The newline between label and repr keeps different label and error pairs from forming the
    // same key.
    std::string key = std::string(label) + '\n' + python_repr(error);
    {
        std::lock_guard<std::mutex> guard(lock);
        // A failed insert means this pair was printed before. The lock covers only the set, so
        // printing itself runs outside it.
        if (!reported.insert(std::move(key)).second) return;
    }
    print_pair(label, error);
}

}  // namespace zorva
