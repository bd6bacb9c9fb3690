// Runtime hooks: each module's set-up, diagnostics through the interpreter's standard output,
// and the interpreter lock released around the core's blocking work.
#include "runtime_hooks.h"

#include <mutex>

#include "errors.h"
#include "functions.h"
#include "support/diag.h"
#include "support/runtime.h"
#include "system/blocking.h"

namespace zorva::py {

void write_stdout(std::string_view line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (out && out != Py_None) {
        try {
            Ref s = native_str(line);
            call_method(out, "write", {s.get()});
            // Under systemd the output is the journal's socket, not a terminal: the interpreter
            // then buffers it in blocks, and a line would wait for the buffer to fill (or be
            // lost if the daemon dies).
            call_method(out, "flush");
        } catch (const PythonError&) {
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

namespace {
void interpreter_stdout_sink(std::string_view line) {
    PyGILState_STATE state = PyGILState_Ensure();
    write_stdout(line);
    PyGILState_Release(state);
}

// The core's blocking work runs without the interpreter lock; sections may nest.
thread_local int t_blocking_depth = 0;
thread_local PyThreadState* t_blocking_state = nullptr;

void release_interpreter() {
    if (t_blocking_depth++ == 0) t_blocking_state = PyEval_SaveThread();
}

void reacquire_interpreter() {
    if (--t_blocking_depth == 0) PyEval_RestoreThread(t_blocking_state);
}
}  // namespace

void setup_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_generation(is_python2() ? Generation::Py2 : Generation::Py3);
        allow_core_threads();
        set_diagnostic_sink(interpreter_stdout_sink);
        set_blocking_hooks({release_interpreter, reacquire_interpreter});
    });
}

namespace {
// An error number's text followed by the file or command it concerns, as str() shows them
// (repr() leaves the file out): the same type and number, or the error itself.
Ref with_filename_shown(PyObject* error) {
    if (!PyObject_IsInstance(error, PyExc_EnvironmentError)) return Ref::borrow(error);
    Ref number = Ref::steal(PyObject_GetAttrString(error, "errno"));
    Ref text = Ref::steal(PyObject_GetAttrString(error, "strerror"));
    Ref filename = Ref::steal(PyObject_GetAttrString(error, "filename"));
    Ref shown;
    if (number && text && filename && filename.get() != Py_None && number.get() != Py_None && text.get() != Py_None) {
        Ref form = native_str("{}: {!r}");
        Ref joined = Ref::steal(PyObject_CallMethod(form.get(), const_cast<char*>("format"), const_cast<char*>("OO"),
                                                    text.get(), filename.get()));
        if (joined)
            shown = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(Py_TYPE(error)), number.get(),
                                                            joined.get(), nullptr));
    }
    PyErr_Clear();
    return shown ? std::move(shown) : Ref::borrow(error);
}
}  // namespace

void print_current_exception(const char* label) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    try {
        Ref shown = v ? with_filename_shown(v.get()) : Ref::borrow(Py_None);
        Ref pair = Ref::check(Py_BuildValue("(NO)", native_str(label).release(), shown.get()));
        write_stdout(repr_of(pair.get()) + "\n");
    } catch (const PythonError&) {
        PyErr_Clear();
    }
}

PyObject* init_module(const char* name, void (*body)(PyObject* module)) {
    return guard([&] {
        setup_runtime();
        Ref m = create_module(name);
        body(m.get());
        return m.release();
    });
}

}  // namespace zorva::py
