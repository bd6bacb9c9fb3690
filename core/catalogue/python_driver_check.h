// The check of a configuration's python() drivers before syslog-ng loads them: what
// `syslog-ng --syntax-only` passes but a start refuses (a class that does not exist, options
// that choose no driver, a missing or shared persist-name()), and what the drivers would name
// once they run (an option name no driver reads, a message_type without events). Each python()
// driver is checked as syslog-ng would load it and our factories would read its options; the
// files are one configuration, as conf.d's snippets are included into one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/event_catalogue.h"

namespace zorva {

struct ConfigText {
    std::string path;
    std::string text;
};

struct ConfigFinding {
    std::string path;
    int line = 0;
    std::string text;
    bool note = false;  // not a mistake: a python() driver that is not ours
};

struct ConfigCheck {
    std::vector<ConfigFinding> findings;  // by file, in the order of the drivers
    int drivers = 0;                      // our python() drivers checked
    int mistakes = 0;
};

// `catalogue` is asked at most once, when a parser's message_type is to be looked up.
ConfigCheck check_python_drivers(const std::vector<ConfigText>& files,
                                 const std::function<const EventCatalogue&()>& catalogue);

}  // namespace zorva
