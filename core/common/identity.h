// Identity enrichment: the sudo flag, the user and group names from the account tables,
// and the account type from membership of the administrators' group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/message.h"
#include "common/message_params.h"

namespace zorva {

// The group whose listed members are administrators.
inline constexpr std::string_view kAdminGroup = "zorva-admin";

// The system's account databases, as far as identity enrichment asks them.
class AccountDatabase {
public:
    virtual ~AccountDatabase() = default;
    // Listed members of the first group with this name; empty when there is none.
    // Throws Error when the database cannot be read.
    virtual std::vector<std::string> group_members(std::string_view group) const = 0;
    // Login name of the account with this user id; nullopt when no account has it.
    virtual std::optional<std::string> login_name(long long uid) const = 0;
    // Name of the group with this group id; nullopt when no group has it. The system's
    // look-up unless a replacement overrides it.
    virtual std::optional<std::string> group_name(long long gid) const;
};

// The re-entrant look-ups of the system's databases (blocking sections around them).
const AccountDatabase& system_account_database();
// Replaces the databases for the whole process (tests); nullptr restores the system's.
void set_account_database(const AccountDatabase* db);
// The databases in use: the replacement when one is set, else the system's.
const AccountDatabase& account_database();

// Each takes the message, the event parameters and the prefix of the event pairs. A
// settings value that is not a map throws Error(AttributeError); failures with the
// message are caught as each step defines.
void check_sudo(Message& msg, const MessageParams& params, std::string_view prefix);
void prepare_username(Message& msg, const MessageParams& params, std::string_view prefix);
void prepare_groupname(Message& msg, const MessageParams& params, std::string_view prefix);
void prepare_account_type(Message& msg, const MessageParams& params, std::string_view prefix);

}  // namespace zorva
