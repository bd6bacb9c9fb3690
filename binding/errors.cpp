// Errors at the boundary: core error values to the interpreter's exceptions and back.
#include "errors.h"

#include <memory>

#include "functions.h"

namespace zorva::py {

namespace {
Ref builtins_module() {
    return Ref::check(PyImport_ImportModule(is_python2() ? "__builtin__" : "builtins"));
}

// A dotted name comes from its module: "pkg.Err" is attribute Err of module pkg. A bare name is
// looked up among the builtins, and RuntimeError stands in when the builtins have no such name.
Ref exception_type(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot != std::string::npos) return import_attr(name.substr(0, dot).c_str(), name.substr(dot + 1).c_str());
    Ref type = Ref::steal(PyObject_GetAttrString(builtins_module().get(), name.c_str()));
    if (!type) {
        PyErr_Clear();
        return Ref::borrow(PyExc_RuntimeError);
    }
    return type;
}

Ref arg_object(const PyArg& a) {
    switch (a.kind) {
    case PyArg::Int: return integer(a.number);
    case PyArg::Text: return text(a.text);
    case PyArg::Bytes: return bytes(a.text);
    }
    return none();
}
}  // namespace

Ref exception_object(const PyError& error) {
    Ref type = exception_type(python_type_name(error));
    // When a filename is present it follows the arguments as one more positional argument: args
    // {2, "No such file"} with filename "x" give a three-item tuple.
    Ref args = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(error.args.size() + (error.filename.empty() ? 0 : 1))));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each new object is released into the tuple.
    for (const PyArg& a : error.args) PyTuple_SET_ITEM(args.get(), i++, arg_object(a).release());
    if (!error.filename.empty()) PyTuple_SET_ITEM(args.get(), i++, native_str(error.filename).release());
    return Ref::check(PyObject_Call(type.get(), args.get(), nullptr));
}

PyObject* raise(const PyError& error) {
    try {
        Ref exc = exception_object(error);
        // The instance's own type is used, not the named type, because calling a type may build a
        // subclass instance; if building fails, the error that failure set is left as the raised
        // exception.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    } catch (const PythonError&) {
    }
    return nullptr;
}

namespace {
// An exception taken out of the interpreter, with its traceback, to be raised again as it was.
struct HeldException {
    // Each member owns one reference, released by the destructor; any of them may be null.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    HeldException() = default;
    HeldException(const HeldException&) = delete;
    HeldException& operator=(const HeldException&) = delete;
    ~HeldException() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};
}  // namespace

PyObject* raise(const zorva::Error& error) {
    // The original is the HeldException that throw_core_error stored. When there is none, the
    // error was made in the core, and its value is raised instead.
    auto held = std::static_pointer_cast<const HeldException>(error.original());
    if (!held) return raise(error.value());
    // PyErr_Restore steals its arguments, so each is increfed first; the held copy keeps its own
    // references and can be raised again.
    Py_XINCREF(held->type);
    Py_XINCREF(held->value);
    Py_XINCREF(held->traceback);
    PyErr_Restore(held->type, held->value, held->traceback);
    return nullptr;
}

void throw_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

PyError current_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an instance even when the exception was set as a type and a plain
    // value.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    PyError out;
    // With no exception set, the result is a SystemError carrying the message the interpreter
    // itself uses for this case.
    if (!t) return {"SystemError", {PyArg::native("error return without exception set")}, {}};
    // RuntimeError is kept when reading the type's names fails.
    std::string name = "RuntimeError";
    try {
        name = str_of(Ref::check(PyObject_GetAttrString(t.get(), "__name__")).get());
        // Built-in exceptions go by their bare name, others by module and name.
        Ref builtin = Ref::steal(PyObject_GetAttrString(builtins_module().get(), name.c_str()));
        // A built-in exception is the very object found among the builtins, so ValueError stays
        // "ValueError", while a class X from module m becomes "m.X", which exception_type splits
        // back at the last dot.
        if (builtin.get() != t.get())
            name = str_of(Ref::check(PyObject_GetAttrString(t.get(), "__module__")).get()) + "." + name;
    } catch (const PythonError&) {
    }
    // A failure inside the try leaves an error set; it is cleared before the arguments are read.
    PyErr_Clear();
    out.type = name;
    Ref args = v ? Ref::steal(PyObject_GetAttrString(v.get(), "args")) : Ref();
    if (args && PyTuple_Check(args.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
            PyObject* a = PyTuple_GET_ITEM(args.get(), i);
            // An int beyond long long sets OverflowError; that error is cleared, and the value
            // falls through to its str() form below.
            if (is_int(a)) {
                long long n = PyLong_AsLongLong(a);
                if (!(n == -1 && PyErr_Occurred())) {
                    out.args.push_back(PyArg::integer(n));
                    continue;
                }
                PyErr_Clear();
            }
            // Bytes are tested before text because under 2.7 a str is both.
            if (is_bytes(a)) {
                out.args.push_back(PyArg::bytes(*string_value(a)));
                continue;
            }
            try {
                // Text is kept as UTF-8 and anything else as its str(); a str() that fails gives
                // "".
                out.args.push_back(PyArg::str(is_text(a) ? *string_value(a) : str_of(a)));
            } catch (const PythonError&) {
                PyErr_Clear();
                out.args.push_back(PyArg::str(""));
            }
        }
    }
    PyErr_Clear();
    return out;
}

void throw_core_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // A type outside Exception, such as SystemExit or KeyboardInterrupt, is not ordinary; a null
    // type counts as ordinary.
    bool ordinary = !type || PyErr_GivenExceptionMatches(type, PyExc_Exception);
    auto held = std::make_shared<HeldException>();
    held->type = type;
    held->value = value;
    held->traceback = tb;
    // The held copy takes its own references, because Restore hands the fetched ones back to the
    // interpreter and current_error then fetches and drops them.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyError described = current_error();
    throw zorva::Error(std::move(described), std::move(held), ordinary);
}

}  // namespace zorva::py
