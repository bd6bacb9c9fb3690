/*
 * Converts a JSON value to a 64-bit integer by the interpreter's int() rules and raises its
 * exceptions as zorva::Error. Texts go through parse_py_int, whole numbers are range-checked and
 * reals are truncated.
 */
#include "text/json_number.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/message_params.h"
#include "text/py_int.h"

namespace zorva {

namespace {

[[noreturn]] void overflow(const char* what) { throw Error(PyError{"OverflowError", {PyArg::native(what)}, {}}); }

}  // namespace

std::int64_t python_int(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (auto v = parse_py_int(text, IntSource::Text)) return *v;
        throw Error(py_int_error(text, IntSource::Text));
    }
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        auto v = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX cannot be returned, so it raises OverflowError.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) overflow("int too large");
        return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
        double v = value.get<double>();
        if (std::isnan(v)) throw Error(PyError{"ValueError", {PyArg::native("cannot convert float NaN to integer")}, {}});
        if (std::isinf(v)) overflow("cannot convert float infinity to integer");
        // trunc rounds toward zero (-2.7 gives -2); the ±9.2e18 bound keeps the cast inside
        // int64_t, whose limit is about 9.22e18.
        double whole = std::trunc(v);
        if (whole < -9.2e18 || whole > 9.2e18) overflow("int too large");
        return static_cast<std::int64_t>(whole);
    }
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    // Reached for null, arrays and objects; the message ends with python_type_of's name, such as
    // 'NoneType' for null.
    default: {
        std::string message = generation() == Generation::Py3
                                  ? "int() argument must be a string, a bytes-like object or a real number, not '"
                                  : "int() argument must be a string or a number, not '";
        throw Error(PyError{"TypeError", {PyArg::native(message + python_type_of(value) + "'")}, {}});
    }
    }
}

}  // namespace zorva
