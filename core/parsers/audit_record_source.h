// Who writes an audit record: the kernel (and auditd itself), which escapes every text a
// user chose (a file name, a command, a program's name) into hex, or a program that any user
// runs, whose message the kernel logs as it came (newgrp's op= with the group name it was
// given, a login's acct= with the name typed). Only the latter can carry a user's bytes.
#pragma once

#include <optional>
#include <string_view>

namespace zorva {

// The record's type word where auditd writes it, at the line's start after an optional
// "node=<name> ", followed by a blank: a view into line.
std::optional<std::string_view> leading_record_type(std::string_view line);

// True unless the line is a record of a type that the kernel or auditd writes: a user
// message type (1005, 1100-1199, 2100-2999), a type this list does not know and a line
// without a type all count as a user's, so that no user can pass for the host.
bool users_write_audit_record(std::string_view line);

}  // namespace zorva
