// The driver options of a syslog-ng configuration: the names each driver reads, the values
// that choose a driver, and the diagnostics of a configuration that names something else.
// None of these changes what a driver does: a mistake that used to pass silently (an option
// no driver reads, a destination_type that chooses nothing) is named once at start-up.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace zorva {

using OptionNames = std::span<const std::string_view>;

// The option names every parser reads.
OptionNames parser_option_names();
// The message_type texts that choose a parser of their own (any other text: the basic parser).
OptionNames parser_message_types();

// The destination_type texts that choose a destination, in the factory's order.
OptionNames destination_types();
// The option names the destination of that type reads, destination_type included; for a type
// that chooses nothing, the names any destination reads.
OptionNames destination_option_names(std::string_view destination_type);

// The option names every source reads, and the source_type and source_subgroup texts.
OptionNames source_option_names();
OptionNames source_types();
OptionNames source_subgroups();

// The names of `given` that are not `accepted`, as one diagnostic naming them and the
// accepted ones ("`reader` reads ..."); nullopt when every name is accepted.
std::optional<PyError> unknown_options(const std::vector<std::string>& given, OptionNames accepted,
                                       std::string_view reader);
// A selecting option whose value (nullopt: absent or empty) chooses nothing; `otherwise` follows
// the accepted texts when something besides them is accepted too.
PyError unknown_choice(std::string_view option, const std::optional<std::string>& value, OptionNames accepted,
                       std::string_view otherwise = {});
// A required option that is absent or empty; `consequence` says what the driver does without it.
PyError missing_option(std::string_view option, std::string_view consequence);
// A parser's message_type under which the catalogue holds no event; `catalogue_types` are the
// message types it has events of. An empty catalogue names the fix: the example tree copied to
// `settings_dir`, the root the catalogue was loaded from.
PyError message_type_without_events(std::string_view message_type, const std::vector<std::string>& catalogue_types,
                                    std::string_view settings_dir);

// The options one python() driver was given, as its factory reads them: every option name,
// and the texts of the options that choose a driver (one absent, None or empty has none).
struct GivenOptions {
    bool any = false;  // the options are not empty
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> texts;

    std::optional<std::string> text(std::string_view name) const;
};

// A mistake a factory names, and the option it concerns: the first name no driver reads, or the
// choosing option (given or not).
struct DriverMistake {
    PyError error;
    std::string option;
};

// What a factory builds from its options: the choosing text (a parser's message_type, a
// destination's destination_type, a source's source_subgroup), nullopt when it builds nothing
// and the driver does not start; and the mistakes it names at start-up, in that order.
struct DriverChoice {
    std::optional<std::string> chosen;
    std::vector<DriverMistake> mistakes;
};

// The factories' choice, and the configuration check's. A parser's message_type that is none
// of parser_message_types() chooses the basic parser.
DriverChoice choose_parser(const GivenOptions& options);
DriverChoice choose_destination(const GivenOptions& options);
DriverChoice choose_source(const GivenOptions& options);
// Whether the parser of that message_type is given its options and looks its events up in
// the catalogue (every one but the USB preparser).
bool parser_reads_options(std::string_view message_type);

// The login history destination's folder of history files, read at each start, and the path
// its files are written to ("<path>-<user>"), where the options do not give them.
inline constexpr const char* kPrevloginDefaultFilesDir = "/var/log/zorva";
inline constexpr const char* kPrevloginDefaultFilePath = "/var/log/zorva/prevlogin";

// The classes syslog-ng instantiates for our python() drivers, one for each kind.
inline constexpr std::string_view kParserEntryClass = "syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser";
inline constexpr std::string_view kDestinationEntryClass =
    "syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination";
inline constexpr std::string_view kSourceEntryClass = "syslog_ng_mod_zorva.zorva_syslog_ng_source.ZorvaSyslogNgSource";

// Prints the pair once per process: a driver that syslog-ng starts again (a reload, a parser
// named on two log paths) repeats no diagnostic it already gave.
void report_configuration_mistake(std::string_view label, const PyError& error);

}  // namespace zorva
