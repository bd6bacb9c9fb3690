// The folder of root's alone where what must outlive the process is kept (what the destinations
// wrote, the program runs not yet whole).
#pragma once

#include <string>
#include <string_view>

namespace zorva {

// The folder, unless $ZORVA_STATE_DIR names another.
inline constexpr std::string_view kStateFolder = "/var/lib/syslog-ng-mod-zorva";
std::string state_folder();

// The folder held open (O_DIRECTORY, not through a link), made (mode 0700) when missing and
// `make`, when it is a folder of this process's user alone. -1 with `fault` saying why
// otherwise (empty when it is missing and not to be made).
int open_private_folder(const std::string& folder, std::string& fault, bool make = true);

}  // namespace zorva
