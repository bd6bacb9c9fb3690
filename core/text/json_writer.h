// Writing JSON byte for byte as the interpreter's json.dumps does: the events log line
// (ensure_ascii=False) and the login history files (the ASCII form).
#pragma once

#include <string>
#include <string_view>

#include "text/json.h"

namespace zorva {

struct JsonStyle {
    // true: every character outside printable ASCII as \uXXXX (surrogate pairs beyond
    // U+FFFF); false: only the characters JSON must escape.
    bool ensure_ascii = true;
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
};

// json.dumps(value) with the style's options, keys in the value's own order.
// Texts must be valid UTF-8 (throws ValueError otherwise); floats as repr(float), NaN and
// the infinities as "NaN", "Infinity", "-Infinity".
std::string dump_json(const Json& value, const JsonStyle& style = {});
void append_json(std::string& out, const Json& value, const JsonStyle& style = {});

// One JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view utf8, bool ensure_ascii);

// repr() of a float as CPython 2.7 and 3 print it: shortest round trip, fixed notation for
// decimal exponents -4..15 ("1e+16", "0.0001", "100.0").
std::string python_float_repr(double v);

}  // namespace zorva
