// Errors at the boundary: core error values raised as the interpreter's exceptions, the
// interpreter's exceptions taken back as core errors, and the guard every entry point runs in.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "compat.h"
#include "ref.h"
#include "support/error.h"

namespace zorva::py {

// Raises the interpreter's exception for a core error value; returns nullptr.
PyObject* raise(const PyError& error);
// Raises a core error: the host's own exception when it carries one, else the value's.
PyObject* raise(const zorva::Error& error);
[[noreturn]] void throw_python(PyObject* type, const std::string& message);
// Builds the exception object for a core error value.
Ref exception_object(const PyError& error);

// The currently set Python exception as a core error value; clears it. Arguments that are
// neither ints, texts nor byte strings are kept as their str().
PyError current_error();
// Throws the currently set Python exception as a core error that keeps the exception itself,
// for core code that handles failures of the host. Only Exception and its subclasses are
// ordinary: SystemExit, KeyboardInterrupt and the like pass every guard that prints a
// diagnostic.
[[noreturn]] void throw_core_error();

// Runs f and turns any C++ exception into a Python one; nullptr then.
template <class F>
PyObject* guard(F&& f) noexcept {
    try {
        return f();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const zorva::Error& e) {
        return raise(e);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
        return nullptr;
    }
}

}  // namespace zorva::py
