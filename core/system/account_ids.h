// Account and group ids by name, as the interpreter's pwd.getpwnam and grp.getgrnam give
// them, with the KeyError they raise for an unknown name, and names by id. The look-ups run
// inside a blocking section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"

namespace zorva {

// nullopt when there is no such entry or the database cannot answer.
std::optional<std::uint32_t> find_user_id(const std::string& name);
// The same, and when the database cannot answer (rather than having no such entry), the
// error number in `failure` (else 0): a directory that cannot be reached, say.
std::optional<std::uint32_t> find_user_id(const std::string& name, int& failure);
std::optional<std::uint32_t> find_group_id(const std::string& name);
std::optional<std::string> find_user_name(std::uint32_t uid);
std::optional<std::string> find_group_name(std::uint32_t gid);

// The KeyError of getpwnam or getgrnam (`function`) for an unknown name.
PyError unknown_name(const char* function, const std::string& name);

// Throw Error(unknown_name(...)) where the finders give nullopt.
std::uint32_t user_id_by_name(const std::string& name);
std::uint32_t group_id_by_name(const std::string& name);

}  // namespace zorva
