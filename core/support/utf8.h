// UTF-8: strict validation (the one rule for "decode strictly") and code point walks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorva {

// Offset of the first byte that breaks strict UTF-8 (as CPython's decoder judges it:
// no overlongs, no surrogates, nothing above U+10FFFF), or npos when the text is valid.
size_t first_invalid_utf8(std::string_view bytes);
inline bool valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

// Code points of a text; an invalid byte stands for itself (U+0000..U+00FF).
std::u32string decode_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

}  // namespace zorva
