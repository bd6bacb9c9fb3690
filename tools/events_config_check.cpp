// events_config_check: checks the python() drivers of syslog-ng configuration files before
// syslog-ng loads them, for the mistakes `syslog-ng --syntax-only` passes: a class that does
// not exist, options that choose no driver, a missing or shared persist-name(). syslog-ng 3.38
// stops at a start with such a mistake, and aborts at a reload while a python() destination
// runs. Without arguments it checks the snippets syslog-ng includes from
// /etc/syslog-ng/conf.d (*.conf, as its include does), as one configuration.
//
// It reads the named files, the settings tree and the user settings file (for the message
// types that have events) and nothing else: no log, history file, bus or source, so it can
// run beside the running daemon. Each mistake is one line on standard output, "file:line: ...";
// the exit status is 0 without a mistake, 1 with one, 2 for a file it cannot read or a usage
// error (said on standard error).
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/event_catalogue.h"
#include "catalogue/python_driver_check.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/regular_file.h"

namespace {

const char kProgram[] = "events_config_check";
const char kDefaultPattern[] = "/etc/syslog-ng/conf.d/*.conf";
// A configuration snippet is a few kilobytes; this bounds what a file at a fixed place costs.
constexpr std::size_t kMaxFileBytes = 4 << 20;

const char kUsage[] =
    "Usage: events_config_check [--help] [FILE...]\n"
    "Checks the python() drivers of syslog-ng configuration files as syslog-ng would load them:\n"
    "the class exists, the options choose a driver, every python() source and destination has a\n"
    "persist-name() of its own. Without FILE: /etc/syslog-ng/conf.d/*.conf, as one configuration.\n"
    "Exit status: 0 no mistake, 1 a mistake (each printed as file:line), 2 a file that cannot be\n"
    "read or a usage error.\n";

void complain(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// The file as syslog-ng's include reads it: a link is followed, as syslog-ng follows it, to
// a regular file; anything else is refused without being opened.
bool read_config(const std::string& path, std::string& text) {
    std::string target = path;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved)) {
            complain(path + ": " + zorva::python_str(zorva::with_filename_shown(zorva::PyError::os(errno, "IOError", path))));
            return false;
        }
        target = resolved;
    }
    try {
        zorva::RegularFile file(target, O_RDONLY, 0, false);
        text = file.read_at_most(kMaxFileBytes, target);
    } catch (const zorva::Error& e) {
        complain(path + ": " + zorva::python_str(zorva::with_filename_shown(e.value())));
        return false;
    }
    if (text.size() > kMaxFileBytes) {
        complain(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes: no syslog-ng snippet");
        return false;
    }
    return true;
}

std::vector<std::string> default_files() {
    std::vector<std::string> files;
    glob_t found{};
    if (glob(kDefaultPattern, 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    return files;
}

void discard(std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_end && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && arg.size() > 1 && arg[0] == '-') {
            complain("unknown option " + std::string(arg));
            std::fputs(kUsage, stderr);
            return 2;
        }
        paths.emplace_back(arg);
    }
    if (paths.empty()) {
        paths = default_files();
        if (paths.empty()) {
            complain(std::string("no file matches ") + kDefaultPattern + ": nothing to check");
            return 2;
        }
    }

    int status = 0;
    std::vector<zorva::ConfigText> files;
    for (const std::string& path : paths) {
        std::string text;
        if (read_config(path, text))
            files.push_back({path, std::move(text)});
        else
            status = 2;
    }

    // The catalogue's own reports concern the settings files, which the daemon names itself;
    // here only the message types it holds events of count.
    std::unique_ptr<zorva::EventCatalogue> catalogue;
    auto load_catalogue = [&]() -> const zorva::EventCatalogue& {
        zorva::set_diagnostic_sink(discard);
        catalogue = std::make_unique<zorva::EventCatalogue>(zorva::EventCatalogue::kDefaultSettingsDir,
                                                            zorva::EventCatalogue::kDefaultUserSettingsFile);
        zorva::set_diagnostic_sink(nullptr);
        return *catalogue;
    };
    zorva::ConfigCheck check = zorva::check_python_drivers(files, load_catalogue);
    for (const zorva::ConfigFinding& f : check.findings)
        std::printf("%s:%d: %s%s\n", f.path.c_str(), f.line, f.note ? "note: " : "", f.text.c_str());
    std::printf("%zu file%s, %d python() driver%s of syslog-ng-mod-zorva checked: %d mistake%s\n", files.size(),
                files.size() == 1 ? "" : "s", check.drivers, check.drivers == 1 ? "" : "s", check.mistakes,
                check.mistakes == 1 ? "" : "s");
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("cannot write the report");
        return 2;
    }
    if (status) return status;
    return check.mistakes ? 1 : 0;
}
