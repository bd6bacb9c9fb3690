// Native functions and calls: the function type that behaves like the interpreter's own (a
// __dict__, binding as a method, the vector call protocol), the arguments of a call, and calls
// into the interpreter, among them the per-record method dispatch.
#pragma once

#include <initializer_list>
#include <vector>

#include "errors.h"

namespace zorva::py {

struct Call;

// The positional-or-keyword parameters of a call, bound the way a def binds them: one
// object per name, the first `skip` positional arguments (a method's object) excluded.
std::vector<PyObject*> bind_arguments(const Call& call, std::initializer_list<const char*> names, size_t skip = 0);

struct Call {
    PyObject* const* items;  // the positional arguments; a method's object is items[0]
    size_t count;
    PyObject* kwargs;  // may be null
    PyObject* data;    // the function's own data object, may be null
    const char* name;
    PyObject* function;      // the callable itself
    PyObject* tuple = nullptr;  // the arguments' own tuple when the call came with one

    size_t size() const { return count; }
    PyObject* operator[](size_t i) const { return items[i]; }
    // The positional arguments as a tuple: the call's own, or one built on first use (calls
    // made through the vector protocol come without one).
    PyObject* args() const;
    mutable Ref built{};
    // A new map of the call's keywords (empty without any), for defaults to be added to.
    Ref keywords_copy() const;
    // The same arguments with keywords kw instead, borrowed for the new call's duration.
    Call with_kwargs(PyObject* kw) const { return Call{items, count, kw, data, name, function, tuple}; }
    // Positional arguments only, exactly n of them (the object included for methods).
    void expect(size_t n) const;
    void expect_range(size_t min, size_t max) const;
};

using Body = Ref (*)(const Call& call);

// A callable with a __dict__ that binds as a method when found on a class.
Ref make_function(const char* name, Body body, PyObject* data = nullptr, const char* qualname = nullptr,
                  PyObject* module_name = nullptr);
bool is_native_function(PyObject* o);

// Keeps this OS thread's interpreter state alive across calls from syslog-ng, which
// otherwise creates and destroys one per message.
void keep_thread_state();

// An interned attribute name, kept for the life of the process.
PyObject* intern(const char* name);

// o.name(*args)
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {});
// o.name(arg) with an interned name; a native method found on the class (and not shadowed on
// the object) is run without building a bound method.
Ref call_method_with(PyObject* o, PyObject* name, PyObject* arg);

// Imports module and returns its attribute.
Ref import_attr(const char* module, const char* attr);

// options.get(key): the interpreter's own look-up, so a non-map raises its AttributeError.
Ref options_get(PyObject* options, const char* key, PyObject* fallback = nullptr);
// Truth of any object.
bool truth(PyObject* o);

}  // namespace zorva::py
