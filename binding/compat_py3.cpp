/*
 * Implements the compatibility interface for CPython 3, where native str and text are both str and
 * byte strings are bytes. Text is decoded with surrogateescape, and string_value encodes back with
 * the same handler, so bytes that are not valid UTF-8 survive the round trip. The calls needed
 * only under 2.7 do nothing.
 */
#include "compat.h"

namespace zorva::py {

Ref native_str(std::string_view s) { return text(s); }
Ref text(std::string_view s) {
    // With surrogateescape each invalid byte becomes a lone surrogate: 0xFF decodes to U+DCFF, and
    // string_value turns that back into 0xFF.
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}
Ref bytes(std::string_view s) {
    return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// PyLong_FromLongLong takes the full long long, so no narrowing happens here.
Ref integer(long long v) { return Ref::check(PyLong_FromLongLong(v)); }

bool is_text(PyObject* o) { return PyUnicode_Check(o); }
bool is_bytes(PyObject* o) { return PyBytes_Check(o); }
bool is_int(PyObject* o) { return PyLong_Check(o) && !PyBool_Check(o); }

std::optional<std::string> string_value(PyObject* o) {
    if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    if (PyUnicode_Check(o)) {
        Ref b = Ref::check(PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
        return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
    }
    return std::nullopt;
}

std::string str_of(PyObject* o) { return *string_value(Ref::check(PyObject_Str(o)).get()); }
std::string repr_of(PyObject* o) { return *string_value(Ref::check(PyObject_Repr(o)).get()); }

Ref create_module(const char* name) {
    // Single-phase init: the definition lives as long as the process.
    auto* def = new PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    // PyModule_Create returns a new reference, so Ref::check takes ownership and throws on null.
    return Ref::check(PyModule_Create(def));
}

// The type argument is ignored, because PyMethod_New under 3 takes only the function and self.
Ref bind_method(PyObject* function, PyObject* self, PyObject*) { return Ref::check(PyMethod_New(function, self)); }
bool is_python2() { return false; }
void use_utf8_default_encoding() {}

void allow_core_threads() {}

}  // namespace zorva::py
