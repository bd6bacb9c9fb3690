// The JSON value type of settings and catalogue data, and the interpreter's truth and type name
// of a value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "support/error.h"

namespace zorva {

// Objects keep the file's key order (a duplicate key keeps its first place, last value).
using Json = nlohmann::ordered_json;

// none, false, 0, 0.0, "", [] and {} are false; everything else is true.
inline bool truth(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
    }
}

// Switches are on only for the text "1".
inline bool switch_on(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "1"; }

// The interpreter's type name of a JSON value as the JSON reader gives it ("dict", "list",
// "str" or under 2.7 "unicode", "int", "float", "bool", "NoneType").
std::string python_type_of(const Json& value);

// Reading settings files. Failures are thrown as zorva::Error carrying the exception the
// interpreter's own json reader would raise for the same bytes (JSONDecodeError under 3,
// ValueError under 2.7, UnicodeDecodeError, OSError/IOError), with its wording and positions.
// Files are UTF-8 whatever the locale. Input the interpreter accepts but that has no exact
// counterpart here (NaN, Infinity, integers beyond 64 bits, numbers that overflow a double,
// lone surrogates) fails like any invalid document.

// The file could not be opened (missing, a directory, no permission): the errno form.
class FileOpenError : public Error {
public:
    using Error::Error;
};

// Whole content of a file; throws FileOpenError, or Error for a failed read.
std::string read_file(const std::string& path, Generation g = generation());

// One JSON document from the bytes of a file; throws Error.
Json parse_json_document(std::string_view bytes, Generation g = generation());

// read_file, then parse_json_document.
Json read_json_file(const std::string& path, Generation g = generation());

}  // namespace zorva
