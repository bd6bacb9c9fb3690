// Who can put bytes of their choice into an audit record's line unencoded: a program that any
// user runs, whose message the kernel logs as it came (newgrp's op= with the group name it was
// given, a login's acct= with the name typed), and the few kernel records that write a name a
// user chose as it is, or that auditd's ENRICHED format follows with such a name (a socket's
// path). The rest are the host's: the kernel escapes every text a user chose into hex there.
#pragma once

#include <optional>
#include <string_view>

namespace zorva {

// The record's type word where auditd writes it, at the line's start after an optional
// "node=<name> ", followed by a blank: a view into line.
std::optional<std::string_view> leading_record_type(std::string_view line);

// True unless the line is a record of a type that no user can put such bytes into: a user
// message type, a kernel type that writes a user's name raw, a type not known to be the
// host's (UNKNOWN[n] included) and a line without a type all count as a user's, so that no
// user can pass for the host.
bool users_write_audit_record(std::string_view line);

}  // namespace zorva
