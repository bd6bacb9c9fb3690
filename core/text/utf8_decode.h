// The error the interpreter's strict UTF-8 decoder raises for a byte string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/runtime.h"

namespace zorva {

// nullopt when bytes.decode('utf-8') succeeds; else its UnicodeDecodeError with the codec
// name, the object, the bad range and the reason as that generation reports them.
// 2.7's decoder accepts encoded surrogates and reports ranges differently.
std::optional<PyError> utf8_decode_error(std::string_view bytes, Generation g = generation());

// Whether bytes.decode('utf-8') succeeds, without building the error value.
bool utf8_decodes(std::string_view bytes, Generation g = generation());

// bytes.decode('utf-8', 'ignore'): every ill-formed sequence left out, as the generation's
// decoder delimits it. One pass, whatever the number of ill-formed sequences.
std::string utf8_ignoring_errors(std::string_view bytes, Generation g = generation());

// nullopt when a text (UTF-8) encodes as ASCII; else the UnicodeEncodeError that 2.7 raises
// where it turns a unicode text into a plain str.
std::optional<PyError> ascii_encode_error(std::string_view text, Generation g = generation());

}  // namespace zorva
