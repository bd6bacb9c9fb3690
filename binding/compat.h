// Everything that differs between CPython 2.7 and CPython 3 goes through here;
// compat_py2.cpp and compat_py3.cpp implement it, the build picks one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ref.h"

namespace zorva::py {

// The interpreter's native str: text under 3, a byte string under 2.7.
Ref native_str(std::string_view utf8);
// Text: str under 3, unicode under 2.7 (what a JSON reader gives).
Ref text(std::string_view utf8);
// Byte string: bytes under 3, str under 2.7.
Ref bytes(std::string_view data);
Ref integer(long long v);

bool is_text(PyObject* o);   // str under 3, str or unicode under 2.7
bool is_bytes(PyObject* o);  // bytes (= str under 2.7)
bool is_int(PyObject* o);    // int (and long under 2.7), not bool
// UTF-8 of a text or the raw bytes of a byte string; nullopt for anything else.
std::optional<std::string> string_value(PyObject* o);
// The object's str() as UTF-8.
std::string str_of(PyObject* o);
// The object's repr() as UTF-8.
std::string repr_of(PyObject* o);

Ref create_module(const char* name);
// A bound method of a callable.
Ref bind_method(PyObject* function, PyObject* self, PyObject* type);
bool is_python2();
// Under 2.7: implicit conversions between byte strings and texts use UTF-8 from now on,
// in the whole process. Nothing under 3, where there are none.
void use_utf8_default_encoding();
// Lets threads that the core starts itself take the interpreter's lock to print: 2.7 makes
// the lock only when asked. Nothing under 3, where it always exists.
void allow_core_threads();

// A dictionary's item under a name whose hash and comparison cannot fail (an interned
// text), borrowed; null when absent. Under 3 without saving and restoring the thread's error
// state around the look-up, which costs more than the look-up on the paths run per record.
inline PyObject* dict_item(PyObject* dict, PyObject* name) {
#if PY_MAJOR_VERSION >= 3
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;
#else
    return PyDict_GetItem(dict, name);
#endif
}

}  // namespace zorva::py
