// A syslog-ng configuration read as syslog-ng 3.38 reads it, for its python() drivers only.
// The lexer's rules are syslog-ng's: comments, strings with their escapes, line continuations
// and the raw blocks (a global `python { ... }`, a block definition's body) are taken as
// syslog-ng takes them, so that a brace or a quote inside a string or a comment, or a
// commented-out driver, is never mistaken for configuration. Its preprocessing is syslog-ng's
// too: `@include` is followed (the caller finds the files), `@define`, backtick and environment
// values are substituted line by line as each line is read, and a block reference is expanded
// with its arguments, the definition's defaults and `__VARARGS__`. Everything else is passed
// over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    // The file it stands in and the line of `python`. A driver that a block reference brought
    // stands where the reference does (the outermost one in a file); `via` names the innermost
    // block ("block destination my_dest()", and "inside 2 other blocks" when they nest).
    std::string path;
    int line = 0;
    std::string via;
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
// brace, a block reference syslog-ng refuses), or cannot follow at all (`unfollowed`: an
// included file it cannot read, includes nested too deep).
struct ConfigSyntaxError {
    std::string path;
    int line = 0;
    std::string text;
    bool unfollowed = false;
};

// Where the reader finds the files and the environment: the file system and the process's
// environment for the check, anything for a test.
class ConfigFiles {
public:
    virtual ~ConfigFiles() = default;
    // The files `@include "<name>"` reads, in syslog-ng's order (a folder's files, a pattern's
    // matches; none for a pattern that matches nothing), relative names looked up in
    // `include_path` (syslog-ng's "include-path", folders separated by ':'). nullopt, with
    // `error` said, for what syslog-ng cannot include.
    virtual std::optional<std::vector<std::string>> include(const std::string& name, const std::string& include_path,
                                                            std::string& error) = 0;
    // The text of one file; nullopt, with `error` said, when it cannot be read.
    virtual std::optional<std::string> read(const std::string& path, std::string& error) = 0;
    // A variable of syslog-ng's environment, for a backtick reference nothing else defines.
    virtual std::optional<std::string> environment(const std::string& name) = 0;
};

struct PythonDriverReading {
    std::vector<PythonDriver> drivers;
    std::vector<ConfigSyntaxError> errors;
    std::vector<std::string> files;  // every file read, in the order they were first read
};

// syslog-ng 3.38's own defines as Debian builds it (`syslog-ng-sysconfdir`, `include-path`,
// ...), which a configuration may use in backticks or redefine.
const std::vector<std::pair<std::string, std::string>>& syslog_ng_builtin_defines();

// Reads every python() source, destination and parser of the files, one configuration read in
// their order (as an include of all of them), with everything they include. A syntax error or
// a file that cannot be followed ends the reading of the file named (with all it includes):
// what came before it is kept, and the next file named is read.
PythonDriverReading read_python_drivers(const std::vector<std::string>& paths, ConfigFiles& files);

// The text with every byte a terminal could take as a control (C0, DEL, C1, an invalid UTF-8
// byte) and the backslash written as an escape (\n, \t, \\, \xNN), so that a name from a
// configuration cannot forge or hide a line of a report.
std::string escaped_name(std::string_view text);

}  // namespace zorva
