// Case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace zorva {

// Lower case of every code point (the one-to-one mappings of Unicode); bytes that are not
// valid UTF-8 pass unchanged.
std::string unicode_lower(std::string_view utf8);

}  // namespace zorva
