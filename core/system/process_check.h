// Whether a process of a given name is running, from the process table in /proc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/runtime.h"

namespace zorva {

// The name of a process as the process table reports it: the kernel's short command name,
// or the base name of its first argument when the short name is a cut-off start of it.
// nullopt when the process has ended.
std::optional<std::string> process_name(const std::string& proc_dir);

// true when a running process has exactly this name. Processes that end while the table is
// read are skipped. Under 2.7 a name outside ASCII never matches. Throws Error(OSError)
// when the table itself cannot be read.
bool check_process_by_name(std::string_view name, const std::string& proc_root = "/proc",
                           Generation g = generation());

}  // namespace zorva
