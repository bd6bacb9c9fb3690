// Identity enrichment: the sudo flag, the user and group names from the account tables,
// and the account type from membership of the administrators' group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/message.h"
#include "preparation/message_params.h"
#include "support/runtime.h"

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

// The steps' settings read as the steps read them, for an event whose settings are read once;
// each throws what its step throws for them. The value name the sudo step reads (its key's
// str() under g); nullopt when the step is off.
std::optional<std::string> sudo_key(const MessageParams& params, Generation g = generation());
// The id's value name of the user or group step, in the parameters; nullptr when the step is off
// or its key is not a text (then no id is read and no name written).
const std::string* username_key(const MessageParams& params);
const std::string* groupname_key(const MessageParams& params);
// The value names of the account type's two parts, in the parameters; a part is nullptr when it
// is off or its key is not a text. nullopt as a whole when the step is off.
struct AccountTypeKeys {
    const std::string* by_id = nullptr;
    const std::string* by_name = nullptr;
};
std::optional<AccountTypeKeys> account_type_keys(const MessageParams& params);

// The steps with their settings so read; pair is the whole field of the pair they write.
void check_sudo_by(Message& msg, Field key, Field pair);
void prepare_username_by(Message& msg, Field key, Field pair);
void prepare_groupname_by(Message& msg, Field key, Field pair);
void prepare_account_type_by(Message& msg, std::optional<Field> id_key, std::optional<Field> name_key, Field pair);

}  // namespace zorva
