// Native functions and calls: the function type, a call's arguments, and calls into the
// interpreter with the per-record method dispatch.
#include "functions.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter_internals.h"

namespace zorva::py {

// Any keyword is refused before the count is checked. With min 1, max 2 and 3 given, the message
// reads "f() takes from 1 to 2 positional arguments but 3 were given".
void Call::expect_range(size_t min, size_t max) const {
    if (kwargs && PyDict_Size(kwargs) > 0)
        throw_python(PyExc_TypeError, std::string(name) + "() takes no keyword arguments");
    size_t n = size();
    if (n >= min && n <= max) return;
    // The plural follows max only, so min 0 with max 1 reads "argument".
    std::string expected = min == max ? std::to_string(min) : "from " + std::to_string(min) + " to " + std::to_string(max);
    throw_python(PyExc_TypeError, std::string(name) + "() takes " + expected + " positional argument" +
                                      (max == 1 ? "" : "s") + " but " + std::to_string(n) + (n == 1 ? " was" : " were") +
                                      " given");
}
void Call::expect(size_t n) const { expect_range(n, n); }

namespace {
// A new tuple of n arguments; null with the interpreter's error set when it cannot be made.
Ref tuple_of(PyObject* const* items, size_t n) {
    // PyTuple_New gives a new reference or null, which the caller checks.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return tuple;
    for (size_t i = 0; i < n; ++i) {
        // PyTuple_SET_ITEM steals a reference, so each item is increfed and the caller's array
        // keeps its own.
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i]);
    }
    return tuple;
}
}  // namespace

// A call that arrived with a tuple returns that tuple. Otherwise a tuple is built once from items
// and cached in built, so later calls to args() return the same object; a failed build throws
// PythonError.
PyObject* Call::args() const {
    if (tuple) return tuple;
    if (!built && !(built = tuple_of(items, count))) throw PythonError{};
    return built.get();
}

// The caller gets its own dict to change, empty when the call had no keywords.
Ref Call::keywords_copy() const { return Ref::check(kwargs ? PyDict_Copy(kwargs) : PyDict_New()); }

// Binds the positionals after the first skip, then keywords by name, to names in order, and every
// name is required. Names {"a","b"} with skip 1 and call (self, 1, b=2) give {1, 2}. The returned
// pointers are borrowed from the call.
std::vector<PyObject*> bind_arguments(const Call& call, std::initializer_list<const char*> names, size_t skip) {
    std::vector<PyObject*> bound(names.size(), nullptr);
    // A skip larger than the count gives zero rather than an unsigned underflow.
    size_t given = call.size() - std::min(skip, call.size());
    if (given > names.size())
        throw_python(PyExc_TypeError, std::string(call.name) + "() takes " + std::to_string(names.size()) +
                                          " positional argument" + (names.size() == 1 ? "" : "s") + " but " +
                                          std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    for (size_t i = 0; i < given; ++i) bound[i] = call[skip + i];
    if (call.kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(call.kwargs, &pos, &key, &value)) {
            // A key that is not a string has no value, matches no name and is reported as '?'.
            auto k = string_value(key);
            size_t i = 0;
            for (const char* n : names) {
                if (k && *k == n) break;
                ++i;
            }
            if (i == names.size())
                throw_python(PyExc_TypeError, std::string(call.name) + "() got an unexpected keyword argument '" +
                                                  (k ? *k : std::string("?")) + "'");
            if (bound[i])
                throw_python(PyExc_TypeError,
                             std::string(call.name) + "() got multiple values for argument '" + *k + "'");
            bound[i] = value;
        }
    }
    // Only the first missing name is reported.
    size_t i = 0;
    for (const char* n : names) {
        if (!bound[i++])
            throw_python(PyExc_TypeError,
                         std::string(call.name) + "() missing 1 required positional argument: '" + n + "'");
    }
    return bound;
}

void keep_thread_state() {
    // The thread_local flag makes the ensure run once per thread; later entries cost one branch.
    thread_local bool kept = false;
    if (!kept) {
        // Never released: syslog-ng's own Release then only drops the lock.
        PyGILState_Ensure();
        kept = true;
    }
}

namespace {

// The object behind each native function. body runs every call; data is a held reference passed to
// body in each Call; dict holds attributes such as __name__; name is a malloc'd copy freed in
// nf_dealloc.
struct NativeFunction {
    PyObject_HEAD
    Body body;
    PyObject* data;
    PyObject* dict;
    char* name;
#if PY_VERSION_HEX >= 0x03080000
    // The per-object entry point that the interpreter finds through tp_vectorcall_offset.
    vectorcallfunc vectorcall;
#endif
};

Call tuple_call(NativeFunction* f, PyObject* self, PyObject* args, PyObject* kwargs) {
    // The tuple is passed both as the items and as the call's tuple, so args() returns it without
    // copying.
    return Call{internals::tuple_items(args), static_cast<size_t>(PyTuple_GET_SIZE(args)), kwargs,
                f->data, f->name, self, args};
}

PyObject* nf_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    keep_thread_state();
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // guard turns any C++ exception into a Python error; the body's Ref is released as the new
    // reference the interpreter expects.
    return guard([&] { return f->body(tuple_call(f, self, args, kwargs)).release(); });
}

#if PY_VERSION_HEX >= 0x03080000
// Calls through the vector protocol (a bound method, the interpreter's own calls) reach the
// body without a tuple of the arguments; keywords take the tuple-and-map form.
PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // PyVectorcall_NARGS strips the offset flag that nargsf may carry.
    size_t n = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
    // Keyword values follow the positionals in args, in kwnames order: f(1, x=2) gives n 1,
    // kwnames ("x",) and args[1] 2.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        Ref tuple = tuple_of(args, n);
        Ref kwargs = Ref::steal(PyDict_New());
        if (!tuple || !kwargs) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[n + static_cast<size_t>(k)]) < 0)
                return nullptr;
        return nf_call(self, tuple.get(), kwargs.get());
    }
    keep_thread_state();
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // No tuple is made here; args() builds one only if the body asks for it.
    return guard([&] { return f->body(Call{args, n, nullptr, f->data, f->name, self}).release(); });
}
#endif

// Fetched from the class (obj null or None) it returns the function itself. Fetched from an
// instance it returns a bound method, so a native function in a class acts as a method.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return guard([&] { return bind_method(self, obj, type).release(); });
}

// data and dict may form reference cycles, so both are visited and cleared for the cycle
// collector.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_VISIT(f->data);
    Py_VISIT(f->dict);
    return 0;
}

int nf_clear(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_CLEAR(f->data);
    Py_CLEAR(f->dict);
    return 0;
}

void nf_dealloc(PyObject* self) {
    // Untracked first, so that the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(self);
    nf_clear(self);
    std::free(reinterpret_cast<NativeFunction*>(self)->name);
    PyObject_GC_Del(self);
}

PyObject* nf_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return guard([&] { return native_str(std::string("<built-in function ") + f->name + ">").release(); });
}

PyObject* nf_get_dict(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // The dict is made again if nf_clear dropped it; the caller gets a new reference.
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    Py_INCREF(f->dict);
    return f->dict;
}

int nf_set_dict(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute (value null) is refused as well.
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_INCREF(value);
    // Py_XSETREF stores the new dict and only then drops the old one.
    Py_XSETREF(f->dict, value);
    return 0;
}

PyGetSetDef nf_getset[] = {
    {const_cast<char*>("__dict__"), nf_get_dict, nf_set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    // Built once on first use, in static storage. A failed PyType_Ready leaves type null, and
    // every call then throws.
    static PyTypeObject* type = [] {
        static PyTypeObject t{};
        Py_INCREF(reinterpret_cast<PyObject*>(&t));  // static: never freed
        t.tp_name = "zorva.native_function";
        t.tp_basicsize = sizeof(NativeFunction);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_call = nf_call;
#if PY_VERSION_HEX >= 0x03080000
        t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
#endif
        t.tp_descr_get = nf_descr_get;
        t.tp_traverse = nf_traverse;
        t.tp_clear = nf_clear;
        t.tp_dealloc = nf_dealloc;
        t.tp_repr = nf_repr;
        // Generic attribute access combined with tp_dictoffset makes attributes such as __name__
        // read and write the function's dict.
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_dictoffset = offsetof(NativeFunction, dict);
        t.tp_getset = nf_getset;
        if (PyType_Ready(&t) < 0) return static_cast<PyTypeObject*>(nullptr);
        return &t;
    }();
    if (!type) throw PythonError{};
    return type;
}

void set_item(PyObject* dict, const char* key, PyObject* value) { check_status(PyDict_SetItemString(dict, key, value)); }

}  // namespace

bool is_native_function(PyObject* o) { return Py_TYPE(o) == function_type(); }

// Each function gets __name__, __module__ and __doc__ in its dict, and under 3 also __qualname__,
// which defaults to name. data is held, and name is copied.
Ref make_function(const char* name, Body body, PyObject* data, const char* qualname, PyObject* module_name) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (!f) throw PythonError{};
    f->body = body;
    f->data = data;
    Py_XINCREF(data);
    f->dict = nullptr;
    f->name = strdup(name);
#if PY_VERSION_HEX >= 0x03080000
    f->vectorcall = nf_vectorcall;
#endif
    // Ref owns the object before the dict is filled, so a throw below frees the half-built
    // function through nf_dealloc.
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!(f->dict = PyDict_New())) throw PythonError{};
    set_item(f->dict, "__name__", native_str(name).get());
    if (!is_python2()) set_item(f->dict, "__qualname__", native_str(qualname ? qualname : name).get());
    set_item(f->dict, "__module__", module_name ? module_name : Py_None);
    set_item(f->dict, "__doc__", Py_None);
    // Tracked by the collector only once the object is fully built.
    PyObject_GC_Track(fn.get());
    return fn;
}

// Each argument is increfed because PyTuple_SET_ITEM steals; any failure throws PythonError.
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args) {
    Ref method = Ref::check(PyObject_GetAttrString(o, name));
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), i++, a);
    }
    return Ref::check(PyObject_Call(method.get(), tuple.get(), nullptr));
}

namespace {
// What the last call_method_with of a thread looked up, for the next one on the same object
// kind: a record's dispatch then reads neither the type's method cache nor the instance's
// dictionary. The name is held, so that no other text takes its address while it is
// remembered.
struct MethodMemo {
    PyObject* name = nullptr;         // held
    internals::VersionMemo on_type;  // the type's attribute under name
    internals::VersionMemo in_dict;  // the instance's item under name, or &kAbsent

    // kAbsent's address marks "no item in the instance's dict". It can never be an object pointer,
    // so a remembered absence differs from null.
    static inline char kAbsent;

    // A new name drops both memos, since they hold look-ups made under the old name.
    void hold(PyObject* n) {
        if (n == name) return;
        Py_INCREF(n);
        Py_XDECREF(name);
        name = n;
        on_type = {};
        in_dict = {};
    }
};
}  // namespace

// When the type's attribute is a native function and the instance's dict has no item under name,
// the body is called directly with o as its first argument and no bound method is made. Otherwise
// the attribute is looked up and called in the ordinary way.
Ref call_method_with(PyObject* o, PyObject* name, PyObject* arg) {
    thread_local MethodMemo memo;  // its held name is never released: a thread's exit has no lock
    memo.hold(name);
    PyObject* found = internals::type_attribute(memo.on_type, Py_TYPE(o), name);
    if (found && is_native_function(found)) {
        // The callback maps a missing item to &kAbsent, so the memo's answer is non-null either
        // way.
        void* own = internals::own_item(memo.in_dict, o, name, [](PyObject* item) -> void* {
            return item ? static_cast<void*>(item) : &MethodMemo::kAbsent;
        });
        // An item in the instance's dict would shadow the class's function, so only its absence
        // allows the direct call.
        if (own == &MethodMemo::kAbsent) {
            auto* f = reinterpret_cast<NativeFunction*>(found);
            PyObject* items[2] = {o, arg};
            // self is the function itself, as in nf_vectorcall; with arg null the count is 1, so
            // the body sees only o.
            return f->body(Call{items, arg ? 2u : 1u, nullptr, f->data, f->name, found});
        }
    }
    Ref method = Ref::check(PyObject_GetAttr(o, name));
    // A null arg ends the argument list, so the method is then called with no argument.
    return Ref::check(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
}

// Interned, so equal names share one object: MethodMemo::hold compares names by address, and
// dict_item needs a name whose comparison cannot fail.
PyObject* intern(const char* name) {
    PyObject* s = native_str(name).release();
#if PY_MAJOR_VERSION >= 3
    PyUnicode_InternInPlace(&s);
#else
    PyString_InternInPlace(&s);
#endif
    return s;  // kept for the life of the process
}

Ref import_attr(const char* module, const char* attr) {
    Ref m = Ref::check(PyImport_ImportModule(module));
    return Ref::check(PyObject_GetAttrString(m.get(), attr));
}

// Calls options.get(key, fallback), with None when no fallback is given, so any object with a get
// method works.
Ref options_get(PyObject* options, const char* key, PyObject* fallback) {
    Ref k = native_str(key);
    return call_method(options, "get", {k.get(), fallback ? fallback : Py_None});
}

bool truth(PyObject* o) {
    int t = PyObject_IsTrue(o);
    // -1 means the object's truth test raised; that error propagates as PythonError.
    if (t < 0) throw PythonError{};
    return t != 0;
}

}  // namespace zorva::py
