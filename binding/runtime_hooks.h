// Runtime hooks: what every module's init runs (the interpreter generation recorded, diagnostics
// routed through the interpreter, its lock released around the core's blocking work), and the
// printing of exceptions that reach no caller.
#pragma once

#include <string_view>

#include "ref.h"

namespace zorva::py {

// Called by every module's init: records the generation, routes diagnostics, and
// releases the interpreter lock around the core's blocking work.
void setup_runtime();
// Prints ('label', repr(exception)) for the currently set Python exception and clears it.
void print_current_exception(const char* label);
// Writes a line through sys.stdout.
void write_stdout(std::string_view line);

PyObject* init_module(const char* name, void (*body)(PyObject* module));

}  // namespace zorva::py

// The module's init function under the name each interpreter generation looks for.
#if PY_MAJOR_VERSION >= 3
#define ZORVA_MODULE(name)                                                                       \
    static void zorva_module_body_##name(PyObject* module);                                      \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {                \
        return zorva::py::init_module(#name, zorva_module_body_##name);                          \
    }                                                                                            \
    static void zorva_module_body_##name(PyObject* module)
#else
#define ZORVA_MODULE(name)                                                                       \
    static void zorva_module_body_##name(PyObject* module);                                      \
    extern "C" __attribute__((visibility("default"))) void init##name() {                        \
        zorva::py::init_module(#name, zorva_module_body_##name);                                 \
    }                                                                                            \
    static void zorva_module_body_##name(PyObject* module)
#endif
