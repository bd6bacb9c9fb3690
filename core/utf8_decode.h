// The error the interpreter's strict UTF-8 decoder raises for a byte string.
#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "runtime.h"

namespace zorva {

// nullopt when bytes.decode('utf-8') succeeds; else its UnicodeDecodeError with the codec
// name, the object, the bad range and the reason as that generation reports them.
// 2.7's decoder accepts encoded surrogates and reports ranges differently.
std::optional<PyError> utf8_decode_error(std::string_view bytes, Generation g = generation());

}  // namespace zorva
