// The interpreter's str methods that the parsers rely on, as each generation's unicode text
// has them. Texts are UTF-8 that the generation's strict decoder accepted (2.7's lets encoded
// surrogates through; they are kept as they are).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/runtime.h"

namespace zorva {

// str.isspace() of one code point; 2.7's older tables also count U+180E.
bool py_isspace(char32_t c, Generation g = generation());

// str.upper(): under 3 the full mapping, where one code point may become several ("ß" gives
// "SS"); under 2.7 one code point for one ("ß" stays).
std::string py_upper(std::string_view text, Generation g = generation());

// str.strip() without argument: white space in the sense of py_isspace off both ends.
std::string_view py_strip(std::string_view text, Generation g = generation());

// str.split(sep) with a non-empty separator: every occurrence splits, so runs of separators
// give empty pieces; always at least one piece (the whole text for an empty separator,
// which the interpreter refuses).
std::vector<std::string_view> py_split(std::string_view text, std::string_view sep);

}  // namespace zorva
