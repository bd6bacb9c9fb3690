// The check of a configuration's python() drivers before syslog-ng loads them: what
// `syslog-ng --syntax-only` passes but a start refuses (a class that does not exist, options
// that choose no driver, a missing or shared persist-name()), and what the drivers would name
// once they run (an option name no driver reads, a message_type without events). Each python()
// driver is checked as syslog-ng would load it and our factories would read its options; the
// files are one configuration, read with all they include and their blocks expanded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/event_catalogue.h"
#include "text/syslog_ng_config.h"

namespace zorva {

struct ConfigFinding {
    std::string path;  // as read: the report prints it escaped
    int line = 0;
    std::string text;
    bool note = false;  // not a mistake: a python() driver that is not ours
    // not a mistake either: a file or include that could not be followed (line 0: a file named
    // to the check that cannot be read)
    bool unfollowed = false;
};

struct ConfigCheck {
    std::vector<ConfigFinding> findings;  // by file, in the order of the drivers
    int drivers = 0;                      // our python() drivers checked
    int mistakes = 0;
    int unfollowed = 0;              // files or includes that could not be followed: the check is not complete
    std::vector<std::string> files;  // every file read
};

// `catalogue` is asked at most once, when a parser's message_type is to be looked up.
ConfigCheck check_python_drivers(const std::vector<std::string>& paths, ConfigFiles& files,
                                 const std::function<const EventCatalogue&()>& catalogue);

}  // namespace zorva
