// The interpreter's str.format with positional values only: the template of an event's
// text in the D-Bus signal, filled with values read from a message or an events-log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/runtime.h"
#include "text/json.h"

namespace zorva {

// str(value) as the interpreter prints a value the JSON reader gave: a text unchanged,
// numbers as int and float print, True/False/None, lists and maps in their printed form.
std::string python_str_of_json(const Json& value, Generation g = generation());

// template.format(*values). "{}" takes the next value, "{N}" the value at index N, "{{"
// and "}}" stand for braces; conversions "!s" and "!r" and the format spec
// [[fill]align][width][.precision] are applied to the printed form. Throws Error with the
// interpreter's exception where it raises one: IndexError (no such value), KeyError (a
// named field), ValueError (unpaired brace, mixed numbering, unknown conversion). Item
// and attribute access and other format specs are refused with a ValueError.
std::string format_positional(std::string_view tmpl, const std::vector<Json>& values,
                              Generation g = generation());

}  // namespace zorva
