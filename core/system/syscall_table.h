// The system-call table: system-call number text to name, from "ausyscall --dump".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zorva {

using SyscallTable = std::map<std::string, std::string, std::less<>>;

// Runs the command (no shell), skips its header line and takes "number\tname" from every
// further line, later numbers replacing earlier ones. A line without a tab is skipped.
// An empty table prints one pair ("SystemGetter.get_syscalls_table()", error): the failure
// to run the command, or a ValueError naming the command.
SyscallTable get_syscalls_table(const std::vector<std::string>& command = {"ausyscall", "--dump"});

}  // namespace zorva
