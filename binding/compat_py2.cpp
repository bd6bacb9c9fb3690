/*
 * Implements the compatibility interface for CPython 2.7, where the native str is a byte string,
 * so native_str and bytes both make a str while text makes a unicode. string_value reads a str's
 * bytes in place and encodes a unicode to UTF-8 first. str_of and repr_of are built on
 * string_value.
 */
#include "compat.h"

namespace zorva::py {

Ref native_str(std::string_view s) { return bytes(s); }
Ref text(std::string_view s) {
    // "replace" turns each invalid UTF-8 sequence into U+FFFD instead of failing the decode.
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
Ref bytes(std::string_view s) {
    return Ref::check(PyString_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref integer(long long v) { return Ref::check(PyInt_FromLong(static_cast<long>(v))); }

bool is_text(PyObject* o) { return PyString_Check(o) || PyUnicode_Check(o); }
bool is_bytes(PyObject* o) { return PyString_Check(o); }
// bool is a subclass of int, so it is excluded explicitly.
bool is_int(PyObject* o) { return (PyInt_Check(o) || PyLong_Check(o)) && !PyBool_Check(o); }

std::optional<std::string> string_value(PyObject* o) {
    if (PyString_Check(o)) return std::string(PyString_AS_STRING(o), static_cast<size_t>(PyString_GET_SIZE(o)));
    if (PyUnicode_Check(o)) {
        Ref b = Ref::check(PyUnicode_AsUTF8String(o));
        return std::string(PyString_AS_STRING(b.get()), static_cast<size_t>(PyString_GET_SIZE(b.get())));
    }
    return std::nullopt;
}

std::string str_of(PyObject* o) {
    // A unicode goes straight to UTF-8, because str() of a unicode would encode it with the
    // default encoding and could fail on non-ASCII text.
    if (PyUnicode_Check(o)) return *string_value(o);
    // PyObject_Str yields a str here, so string_value always has a value to dereference.
    return *string_value(Ref::check(PyObject_Str(o)).get());
}
std::string repr_of(PyObject* o) { return *string_value(Ref::check(PyObject_Repr(o)).get()); }

Ref create_module(const char* name) {
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    // Py_InitModule4 returns a borrowed reference owned by the interpreter's module table, hence
    // Ref::borrow; the empty table gives the module no functions.
    PyObject* m = Py_InitModule4(name, no_methods, nullptr, nullptr, PYTHON_API_VERSION);
    if (!m) throw PythonError{};
    return Ref::borrow(m);
}

Ref bind_method(PyObject* function, PyObject* self, PyObject* type) {
    return Ref::check(PyMethod_New(function, self, type));
}
bool is_python2() { return true; }

void use_utf8_default_encoding() {
    // Set directly: reloading sys for its setdefaultencoding would also put back the
    // standard streams the host may have replaced.
    check_status(PyUnicode_SetDefaultEncoding("utf8"));
}

void allow_core_threads() { PyEval_InitThreads(); }

}  // namespace zorva::py
