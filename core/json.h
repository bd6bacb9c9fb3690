// The JSON value type of settings and catalogue data, and the interpreter's truth of a value.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace zorva
