// Account and group ids by name, as the interpreter's pwd.getpwnam and grp.getgrnam give
// them, with the KeyError they raise for an unknown name.
#pragma once

#include <cstdint>
#include <string>

namespace zorva {

// Throw Error(KeyError) when there is no such entry or the database cannot answer.
// The look-ups run inside a blocking section.
std::uint32_t user_id_by_name(const std::string& name);
std::uint32_t group_id_by_name(const std::string& name);

}  // namespace zorva
