/*
 * Converts between interpreter objects and the JSON value type, in both directions, by recursive
 * descent. from_python walks lists, tuples and dicts depth first and carries a depth counter, so
 * nesting beyond kMaxDepth raises instead of using up the native stack. python_from_json walks the
 * JSON tree the same way and builds fresh lists and dicts. Failures set the interpreter's error
 * and throw PythonError, so callers see the usual exception.
 */
#include "json_convert.h"

#include <string>

#include "compat.h"
#include "kit.h"

namespace zorva::py {

namespace {

// Nesting beyond this is refused rather than exhausting the stack.
constexpr int kMaxDepth = 512;

[[noreturn]] void not_serializable(PyObject* o) {
    std::string type = Py_TYPE(o)->tp_name;
    throw_python(PyExc_TypeError, "Object of type " + type + " is not JSON serializable");
}

// The top-level call passes 0, and each list, tuple or dict level adds one, so a value reached at
// depth 513 raises.
zorva::Json from_python(PyObject* o, int depth) {
    if (depth > kMaxDepth) {
#if PY_MAJOR_VERSION >= 3
        throw_python(PyExc_RecursionError, "maximum nesting depth exceeded");
#else
        throw_python(PyExc_RuntimeError, "maximum nesting depth exceeded");
#endif
    }
    if (o == Py_None) return nullptr;
    // bool is an int subclass in the interpreter, so testing it first keeps True and False as JSON
    // booleans.
    if (PyBool_Check(o)) return o == Py_True;
    if (is_int(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A value above the signed range (overflow 1) is tried again as unsigned, so 2**63 through
        // 2**64-1 still convert; anything larger makes PyLong_AsUnsignedLongLong set
        // OverflowError.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (PyErr_Occurred()) throw PythonError{};
            return u;
        }
        // Below -2**63 there is no wider JSON integer, so the value is refused.
        if (overflow < 0) throw_python(PyExc_OverflowError, "int too large to convert to a JSON value");
        // -1 is also the error return, so it is a failure only when an error is pending.
        if (v == -1 && PyErr_Occurred()) throw PythonError{};
        return v;
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (auto s = string_value(o)) return *s;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // For a list or tuple, PySequence_Fast answers the object itself with a new reference,
        // which gives one indexed path for both kinds.
        Ref seq = Ref::check(PySequence_Fast(o, "not a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        zorva::Json out = zorva::Json::array();
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(from_python(PySequence_Fast_GET_ITEM(seq.get(), i), depth + 1));
        return out;
    }
    if (PyDict_Check(o)) {
        zorva::Json out = zorva::Json::object();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Keys come in the dict's iteration order; a key that is not text raises TypeError instead
        // of being turned into a string.
        while (PyDict_Next(o, &pos, &key, &value)) {
            auto k = is_text(key) ? string_value(key) : std::nullopt;
            if (!k) throw_python(PyExc_TypeError, "keys must be str, not " + std::string(Py_TYPE(key)->tp_name));
            out[*k] = from_python(value, depth + 1);
        }
        return out;
    }
    not_serializable(o);
}

}  // namespace

zorva::Json json_from_python(PyObject* o) { return from_python(o, 0); }

// Each case answers a new reference; containers are filled from recursive calls.
Ref python_from_json(const zorva::Json& v) {
    switch (v.type()) {
    case zorva::Json::value_t::null: return none();
    case zorva::Json::value_t::boolean: return boolean(v.get<bool>());
    case zorva::Json::value_t::number_integer: return integer(v.get<std::int64_t>());
    case zorva::Json::value_t::number_unsigned: return Ref::check(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case zorva::Json::value_t::number_float: return Ref::check(PyFloat_FromDouble(v.get<double>()));
    case zorva::Json::value_t::string: return text(v.get_ref<const std::string&>());
    case zorva::Json::value_t::array: {
        // PyList_New leaves every slot empty, and PyList_SET_ITEM steals the reference released
        // from each converted item, so the list owns them all.
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
        Py_ssize_t i = 0;
        for (const auto& item : v) PyList_SET_ITEM(list.get(), i++, python_from_json(item).release());
        return list;
    }
    case zorva::Json::value_t::object: {
        Ref dict = Ref::check(PyDict_New());
        for (const auto& [key, item] : v.items()) {
            Ref k = text(key);
            // PyDict_SetItem takes its own references, so the temporary value Ref drops this
            // code's reference once the call returns.
            check_status(PyDict_SetItem(dict.get(), k.get(), python_from_json(item).get()));
        }
        return dict;
    }
    default: throw_python(PyExc_TypeError, "JSON value of an unsupported kind");
    }
}

}  // namespace zorva::py
