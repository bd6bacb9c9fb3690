// events_config_check: checks the python() drivers of a syslog-ng configuration before
// syslog-ng loads it, for the mistakes `syslog-ng --syntax-only` passes: a class that does not
// exist, options that choose no driver, a missing or shared persist-name(). syslog-ng 3.38
// stops at a start with such a mistake, and aborts at a reload while a python() destination
// runs. Without arguments it checks /etc/syslog-ng/syslog-ng.conf, the configuration syslog-ng
// loads, with all it includes (Debian's includes the snippets of /etc/syslog-ng/conf.d).
//
// It reads the configuration's files as syslog-ng does (@include followed, @define, backtick
// and environment values substituted, blocks expanded with their arguments), the settings tree
// and the user settings file (for the message types that have events) and nothing else: no log,
// history file, bus or source (it only looks whether the history folder a login history
// destination names exists), so it can run beside the running daemon. Each mistake is one
// line on standard output, "file:line: ...", every name from the configuration escaped; the
// exit status is 0 without a mistake, 1 with one, 2 for a file or include it cannot follow
// (the check is then not complete) or a usage error.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/event_catalogue.h"
#include "catalogue/python_driver_check.h"
#include "support/diag.h"
#include "system/syslog_ng_files.h"

namespace {

const char kProgram[] = "events_config_check";
const char kDefaultFile[] = "/etc/syslog-ng/syslog-ng.conf";

const char kUsage[] =
    "Usage: events_config_check [--help] [FILE...]\n"
    "Checks the python() drivers of a syslog-ng configuration as syslog-ng would load it: the\n"
    "class exists, the options choose a driver, every python() source and destination has a\n"
    "persist-name() of its own, a login history's prevlogin_files_dir exists and is the folder\n"
    "of its prevlogin_file_path. The files are read as syslog-ng reads them: @include followed,\n"
    "@define, backtick and environment values substituted, blocks expanded. Without FILE:\n"
    "/etc/syslog-ng/syslog-ng.conf (which includes /etc/syslog-ng/conf.d/*.conf); FILE...: those\n"
    "files, as one configuration.\n"
    "Exit status: 0 no mistake, 1 a mistake (each printed as file:line), 2 a file or include that\n"
    "cannot be followed (the check is not complete) or a usage error.\n";

void complain(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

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
            complain("unknown option " + zorva::escaped_name(arg));
            std::fputs(kUsage, stderr);
            return 2;
        }
        paths.emplace_back(arg);
    }
    if (paths.empty()) paths.emplace_back(kDefaultFile);
    zorva::SyslogNgFiles files;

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
    zorva::ConfigCheck check = zorva::check_python_drivers(paths, files, load_catalogue);
    for (const zorva::ConfigFinding& f : check.findings) {
        std::string path = zorva::escaped_name(f.path);
        if (f.unfollowed && f.line == 0)
            complain(path + ": " + f.text);
        else if (f.unfollowed)
            std::printf("%s:%d: cannot be followed: %s\n", path.c_str(), f.line, f.text.c_str());
        else
            std::printf("%s:%d: %s%s\n", path.c_str(), f.line, f.note ? "note: " : "", f.text.c_str());
    }
    std::size_t n = check.files.size();
    std::string counts = std::to_string(n) + (n == 1 ? " file, " : " files, ") + std::to_string(check.drivers) +
                         (check.drivers == 1 ? " python() driver" : " python() drivers") +
                         " of syslog-ng-mod-zorva checked: " + std::to_string(check.mistakes) +
                         (check.mistakes == 1 ? " mistake" : " mistakes");
    // What was not read may hold mistakes: never a clean result then.
    if (check.unfollowed)
        std::printf("not complete: %d file%s or include%s could not be followed (what was read: %s)\n",
                    check.unfollowed, check.unfollowed == 1 ? "" : "s", check.unfollowed == 1 ? "" : "s",
                    counts.c_str());
    else
        std::printf("%s\n", counts.c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("cannot write the report");
        return 2;
    }
    if (check.unfollowed) return 2;
    return check.mistakes ? 1 : 0;
}
