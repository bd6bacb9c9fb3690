/*
 * Checks the python() drivers of a syslog-ng configuration against what this module accepts, and
 * gathers the findings into a ConfigCheck. check_python_drivers builds a Checker, whose
 * configuration() reads the drivers and syntax errors of the given files. It judges each driver's
 * class, options and persist-name, then orders every finding by the order the files were read and
 * by line. The current file is kept in path_, set before each driver or error is judged, so
 * findings record where they belong. The catalogue is fetched only when a parser's chosen option
 * set needs it, and persist-names are remembered across all drivers of one run.
 */
#include "catalogue/python_driver_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "support/driver_options.h"
#include "system/folder_paths.h"
#include "text/syslog_ng_config.h"

namespace zorva {

namespace {

// Returns an empty view for a value outside the three kinds, so such a value matches no class
// name.
std::string_view entry_class(DriverKind kind) {
    switch (kind) {
        case DriverKind::Source: return kSourceEntryClass;
        case DriverKind::Destination: return kDestinationEntryClass;
        case DriverKind::Parser: return kParserEntryClass;
    }
    return {};
}

// The reverse of entry_class: the kind whose entry class is exactly cls, else nullopt.
std::optional<DriverKind> entry_kind(std::string_view cls) {
    for (DriverKind kind : {DriverKind::Source, DriverKind::Destination, DriverKind::Parser})
        if (cls == entry_class(kind)) return kind;
    return std::nullopt;
}

// Edit distance, computed only for texts of a class name's length.
std::size_t distance(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in one row: after step i, row[j] is the distance from a's first i
    // characters to b's first j, and diagonal carries the previous row's value at j-1. For
    // example, "abc" against "abd" ends with row[3] = 1, one substitution.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A class meant to be ours: it names the package, or it is a few typing mistakes from an entry.
bool looks_ours(std::string_view cls) {
    // The package name is looked for case-insensitively, so any spelling of its letters counts.
    std::string lower(cls);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("zorva") != std::string::npos) return true;
    // Texts over 200 characters skip the quadratic distance and count as ours only through the
    // package name.
    if (cls.size() > 200) return false;
    for (DriverKind kind : {DriverKind::Source, DriverKind::Destination, DriverKind::Parser})
        if (distance(cls, entry_class(kind)) <= 3) return true;
    return false;
}

// The driver as a report names it; a name is printed escaped, as the configuration may hold
// any byte in it.
std::string label_of(const PythonDriver& driver) {
    std::string label(driver_kind_name(driver.kind));
    label = driver.name.empty() ? label + " in a log path" : label + " " + escaped_name(driver.name);
    return driver.via.empty() ? label : label + " (" + escaped_name(driver.via) + ")";
}

// The first driver to claim a persist-name of its kind, kept to name it when a later driver claims
// the same one.
struct PersistOwner {
    std::string where;  // path:line
    std::string label;
    bool ours;
};

class Checker {
public:
    explicit Checker(const std::function<const EventCatalogue&()>& catalogue) : catalogue_source_(catalogue) {}

    void configuration(const std::vector<std::string>& paths, ConfigFiles& files) {
        PythonDriverReading reading = read_python_drivers(paths, files);
        result.files = reading.files;
        for (const PythonDriver& driver : reading.drivers) {
            // Set before each check so that every finding made within carries this driver's file.
            path_ = &driver.path;
            check(driver);
        }
        for (const ConfigSyntaxError& error : reading.errors) {
            // Errors in files that were not followed are counted apart and recorded with the extra
            // flag set, without counting as mistakes.
            if (error.unfollowed) {
                ++result.unfollowed;
                result.findings.push_back({error.path, error.line, error.text, false, true});
                continue;
            }
            path_ = &error.path;
            mistake(error.line, "cannot be read as syslog-ng reads it: " + error.text);
        }
        // By file, in the order they were read, then by line.
        std::map<std::string, std::size_t> index;
        // Each file gets its read position; emplace keeps the first position of a file listed
        // twice.
        for (const std::string& path : result.files) index.emplace(path, index.size());
        auto order = [&](const std::string& path) {
            auto at = index.find(path);
            // A file not among those read sorts after all of them.
            return at == index.end() ? index.size() : at->second;
        };
        // stable_sort keeps findings on the same line of the same file in the order they were
        // made.
        std::stable_sort(result.findings.begin(), result.findings.end(),
                         [&](const ConfigFinding& a, const ConfigFinding& b) {
                             auto ka = order(a.path), kb = order(b.path);
                             return ka != kb ? ka < kb : a.line < b.line;
                         });
    }

    ConfigCheck result;

private:
    // Notes are recorded, but only non-notes add to result.mistakes.
    void finding(int line, const std::string& text, bool note) {
        result.findings.push_back({*path_, line, text, note});
        if (!note) ++result.mistakes;
    }
    void mistake(int line, const std::string& text) { finding(line, text, false); }

    void check(const PythonDriver& driver) {
        std::string label = label_of(driver);
        // A driver is ours only when its class is the entry class of its own kind; a missing class
        // gives nullopt, which never equals a kind.
        std::optional<DriverKind> kind = driver.cls ? entry_kind(driver.cls->text) : std::nullopt;
        bool ours = kind == driver.kind;
        if (!driver.cls) {
            mistake(driver.line, label + ": python() without class(): syslog-ng cannot load it");
        } else if (kind && !ours) {
            mistake(driver.cls->line, label + ": class " + repr_native(driver.cls->text) + " is a python() " +
                                          std::string(driver_kind_name(*kind)) + "'s: a python() " +
                                          std::string(driver_kind_name(driver.kind)) + " takes " +
                                          repr_native(entry_class(driver.kind)));
        } else if (!kind && looks_ours(driver.cls->text)) {
            mistake(driver.cls->line, label + ": no class " + repr_native(driver.cls->text) + ": a python() " +
                                          std::string(driver_kind_name(driver.kind)) +
                                          " of syslog-ng-mod-zorva takes " + repr_native(entry_class(driver.kind)));
        } else if (!kind) {
            // A class that is neither an entry class nor close to one is only noted, not checked.
            finding(driver.cls->line,
                    label + ": class " + repr_native(driver.cls->text) + " is not syslog-ng-mod-zorva's: not checked",
                    true);
        }
        // Only drivers of ours are counted and have their options checked; the persist-name check
        // runs for every driver and itself decides what to report.
        if (ours) {
            ++result.drivers;
            check_options(driver, label);
        }
        check_persist_name(driver, label, ours);
    }

    // The line of the named option, else the options block's line when it is nonzero, else the
    // driver's own line.
    int option_line(const PythonDriver& driver, const std::string& name) const {
        if (const PythonDriver::Option* option = driver.option(name)) return option->name.line;
        return driver.options_line ? driver.options_line : driver.line;
    }

    void check_options(const PythonDriver& driver, const std::string& label) {
        // An option with an empty value text is listed by name but gets no text entry.
        GivenOptions given;
        given.any = !driver.options.empty();
        for (const PythonDriver::Option& option : driver.options) {
            given.names.push_back(option.name.text);
            if (!option.value.text.empty()) given.texts.emplace_back(option.name.text, option.value.text);
        }
        DriverChoice choice = driver.kind == DriverKind::Parser        ? choose_parser(given)
                              : driver.kind == DriverKind::Destination ? choose_destination(given)
                                                                       : choose_source(given);
        for (const DriverMistake& m : choice.mistakes)
            mistake(option_line(driver, m.option), label + ": " + python_str(m.error));
        if (driver.kind == DriverKind::Destination && choice.chosen == "prevlogin")
            check_history_folder(driver, label, given);
        // Only a parser whose chosen kind reads options goes on to the catalogue check.
        if (driver.kind != DriverKind::Parser || !choice.chosen || !parser_reads_options(*choice.chosen)) return;
        // The catalogue is fetched once, at the first parser that needs it; it counts as empty
        // when every message type entry is empty.
        if (!catalogue_) {
            catalogue_ = &catalogue_source_();
            empty_ = true;
            for (const auto& entry : catalogue_->message_types().entries())
                if (!entry.second.empty()) empty_ = false;
        }
        auto m = catalogue_->message_type_mistake(*choice.chosen);
        // An empty catalogue (no settings tree) is named at the first parser only.
        if (!m || (empty_ && empty_named_)) return;
        // Once an empty catalogue is reported, empty_named_ stays true and later parsers skip that
        // report; with a non-empty catalogue it stays false and every mistake is reported.
        empty_named_ = empty_;
        mistake(driver.option("message_type")->value.line, label + ": " + python_str(*m));
    }

    // A start loads the history from prevlogin_files_dir and writes each user's file to
    // prevlogin_file_path-<user>: a folder that is not there, or not that one, loads nothing
    // of what the writes replace.
    void check_history_folder(const PythonDriver& driver, const std::string& label, const GivenOptions& given) {
        std::optional<std::string> dir = given.text("prevlogin_files_dir");
        std::optional<std::string> path = given.text("prevlogin_file_path");
        // A given folder that cannot be examined is reported, and the folder comparison below is
        // then skipped.
        if (dir) {
            struct stat st{};
            std::string problem;
            // ENOENT and ENOTDIR both mean part of the path is missing; any other errno is shown
            // by its message.
            if (stat(dir->c_str(), &st) != 0)
                problem = errno == ENOENT || errno == ENOTDIR ? "does not exist" : "cannot be read: " + std::string(std::strerror(errno));
            else if (!S_ISDIR(st.st_mode))
                problem = "is not a folder";
            if (!problem.empty()) {
                mistake(option_line(driver, "prevlogin_files_dir"),
                        label + ": prevlogin_files_dir " + repr_native(*dir) + " " + problem +
                            ": a start loads no history from it");
                return;
            }
        }
        // With neither option given, both defaults stand and nothing is compared.
        if (!dir && !path) return;
        std::string files_dir = dir.value_or(kPrevloginDefaultFilesDir);
        std::string file_path = path.value_or(kPrevloginDefaultFilePath);
        if (same_folder(files_dir, folder_of(file_path))) return;
        // The report goes to the folder option's line when that option was given, else to the file
        // path option's line.
        mistake(option_line(driver, dir ? "prevlogin_files_dir" : "prevlogin_file_path"),
                label + ": prevlogin_files_dir " + repr_native(files_dir) +
                    " is not the folder of prevlogin_file_path " + repr_native(file_path) +
                    ": a start loads the history from the one and writes it into the other");
    }

    void check_persist_name(const PythonDriver& driver, const std::string& label, bool ours) {
        // A persist-name on a parser is reported for ours and for one without class(); a parser
        // with another class is left alone.
        if (driver.kind == DriverKind::Parser) {
            if (driver.persist_name && (ours || !driver.cls))
                mistake(driver.persist_name->line, label + ": a python() parser takes no persist-name(): syslog-ng refuses it");
            return;
        }
        if (!driver.persist_name) {
            if (ours)
                mistake(driver.line, label + ": no persist-name(): every python() source and destination needs one "
                                             "of its own");
            return;
        }
        // syslog-ng keeps a destination's state under "python.<persist-name>" and a source's
        // under "python-source.<persist-name>": a source and a destination may share one.
        std::string where = escaped_name(*path_) + ":" + std::to_string(driver.persist_name->line);
        // Sources go to persist_names_[1] and destinations to [0]; emplace keeps the first owner
        // of a name, so every later claimant is compared with that one.
        auto [known, added] = persist_names_[driver.kind == DriverKind::Source].emplace(
            driver.persist_name->text, PersistOwner{where, label, ours});
        // A shared name is reported only when this driver or the first owner is ours.
        if (added || !(ours || known->second.ours)) return;
        mistake(driver.persist_name->line, label + ": persist-name " + repr_native(driver.persist_name->text) +
                                               " is also the one of " + known->second.label + " (" +
                                               known->second.where + "): each python() " +
                                               std::string(driver_kind_name(driver.kind)) + " needs its own");
    }

    // A reference to the caller's function, so the Checker must not outlive it.
    const std::function<const EventCatalogue&()>& catalogue_source_;
    const EventCatalogue* catalogue_ = nullptr;
    bool empty_ = false;
    bool empty_named_ = false;
    const std::string* path_ = nullptr;
    std::map<std::string, PersistOwner> persist_names_[2];  // destinations, sources
};

}  // namespace

ConfigCheck check_python_drivers(const std::vector<std::string>& paths, ConfigFiles& files,
                                 const std::function<const EventCatalogue&()>& catalogue) {
    Checker checker(catalogue);
    checker.configuration(paths, files);
    // result is moved out, as the Checker ends here.
    return std::move(checker.result);
}

}  // namespace zorva
