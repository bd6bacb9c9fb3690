// The interpreter's float() of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/runtime.h"

namespace zorva {

// White space around, an optional sign, then decimal digits with an optional fraction and
// exponent (under 3 also single underscores between digits), or "inf", "infinity", "nan"
// in any case. nullopt where float() raises ValueError.
std::optional<double> parse_py_float(std::string_view text, Generation g = generation());

// The ValueError float() raises for such a text.
PyError py_float_error(std::string_view text, Generation g = generation());

// "%.3f" % value into [first, last), exactly as printf rounds it; returns the end of the text.
// last - first must be at least 24, which holds any value below 1e20.
char* format_fixed3(char* first, char* last, double value);

// The decimal digits of value at out (at most 20); returns their end. Digit by digit, without
// the digit-pair table of std::to_chars, which a call between other work fetches from memory.
char* format_decimal(char* out, std::uint64_t value);

}  // namespace zorva
