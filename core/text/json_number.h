// The interpreter's int() of a value read from JSON, and the error float() raises for a text.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "text/json.h"

namespace zorva {

// int(value): texts as int() reads them, whole numbers unchanged, reals truncated toward
// zero, true and false as 1 and 0. Throws Error: ValueError for a text that is no decimal
// whole number, TypeError for null, lists and maps, OverflowError beyond 64 bits.
std::int64_t python_int(const Json& value);

// The ValueError float() raises for a text it cannot read.
PyError py_float_error(std::string_view text, Generation g = generation());

}  // namespace zorva
