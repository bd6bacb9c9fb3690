// The interpreter's int() of a text or of a byte string, base 10.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/runtime.h"

namespace zorva {

// Text: UTF-8 of a str (unicode blanks and decimal digits of any script count under 3; a
// byte string under 2.7). Bytes: a byte string (ASCII blanks and digits only). Unicode: UTF-8
// of a unicode text under both, as a JSON string is under 2.7 (its own, older tables there).
enum class IntSource { Text, Bytes, Unicode };

// White space around, an optional sign, decimal digits; under 3 also single underscores
// between digits, and under 2.7 blanks between the sign and the digits. nullopt where
// int() raises ValueError, and for values outside 64 bits (where int() would still succeed).
std::optional<std::int64_t> parse_py_int(std::string_view text, IntSource source = IntSource::Bytes,
                                         Generation g = generation());

// The sign (-1, 0, 1) of int(text), whatever its size; nullopt where int() raises ValueError.
std::optional<int> py_int_sign(std::string_view text, IntSource source = IntSource::Bytes,
                               Generation g = generation());

// The ValueError int() raises for such a text.
PyError py_int_error(std::string_view text, IntSource source = IntSource::Bytes, Generation g = generation());

}  // namespace zorva
