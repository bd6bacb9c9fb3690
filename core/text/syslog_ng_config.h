// A syslog-ng configuration file read as syslog-ng 3.38's lexer reads it, for its python()
// drivers only: comments, strings with their escapes, line continuations, `@` pragma lines
// and the raw blocks (a global `python { ... }`, a `block` definition's body) are taken as
// syslog-ng takes them, so that a brace or a quote inside a string or a comment, or a
// commented-out driver, is never mistaken for configuration. Everything else is passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva {

enum class DriverKind { Source, Destination, Parser };

// "source", "destination", "parser".
std::string_view driver_kind_name(DriverKind kind);

// A value of the configuration and the line (from 1) where it stands.
struct ConfigValue {
    std::string text;
    int line = 0;
};

// One python() driver: inside `source <name> { ... }` (or a destination or parser), or inside a
// log path's `source { ... }` (no name).
struct PythonDriver {
    DriverKind kind = DriverKind::Source;
    std::string name;
    int line = 0;  // of `python`
    std::optional<ConfigValue> cls;
    std::optional<ConfigValue> persist_name;
    int options_line = 0;  // of the first `options(`; 0 without one
    // name -> value, as syslog-ng hands them to the driver: dashes in names become underscores,
    // a name given twice keeps its first place and its last value. The name's line.
    struct Option {
        ConfigValue name;
        ConfigValue value;
    };
    std::vector<Option> options;

    const Option* option(std::string_view name) const;
};

// Something the reader cannot take as syslog-ng would (an unterminated string, an unbalanced
// brace, a python() option that is not written as syslog-ng reads it).
struct ConfigSyntaxError {
    int line = 0;
    std::string text;
};

struct PythonDriverReading {
    std::vector<PythonDriver> drivers;
    std::vector<ConfigSyntaxError> errors;
};

// Reads every python() source, destination and parser of the text, in the order they stand. A
// syntax error ends the reading: what came before it is kept.
PythonDriverReading read_python_drivers(std::string_view text);

}  // namespace zorva
