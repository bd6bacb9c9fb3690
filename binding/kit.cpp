/*
 * Ties the binding to the interpreter: raising and capturing exceptions, binding call arguments, a
 * native callable type, method calls, the per-thread log message view, and runtime setup. Errors
 * cross in two forms: PythonError means an exception is pending in the interpreter, while
 * zorva::Error carries a described PyError and, when made by throw_core_error, the exception
 * object itself, so raise() can restore it unchanged. Native functions get their arguments as a
 * Call over either a tuple or a vector-call array, and call_method_with runs one directly when the
 * class defines it. CoreMessage caches the values it reads in a thread-local pool that nested
 * messages share like a stack.
 */
#include "kit.h"

#include "daemon_message.h"
#include "support/text_hash.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "system/blocking.h"
#include "support/diag.h"
#include "support/runtime.h"

namespace zorva::py {

// ---- errors -------------------------------------------------------------------------

namespace {
// The module of built-in names is named differently under 2.7 and 3.
Ref builtins_module() {
    return Ref::check(PyImport_ImportModule(is_python2() ? "__builtin__" : "builtins"));
}

// A dotted name is imported as a module attribute, so "a.b.C" takes C from module a.b; a bare name
// is looked up among the built-ins, and an unknown one falls back to RuntimeError after its
// look-up error is cleared.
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

// Each argument kind maps to its interpreter form; the trailing none() is reached only for a kind
// outside the enumeration.
Ref arg_object(const PyArg& a) {
    switch (a.kind) {
    case PyArg::Int: return integer(a.number);
    case PyArg::Text: return text(a.text);
    case PyArg::Bytes: return bytes(a.text);
    }
    return none();
}
}  // namespace

// Calls the type with the arguments, with the filename added as a last argument when one is set.
// Args (2, "No such file") with filename "x" give type(2, "No such file", "x"), the errno,
// strerror, filename form that OSError reads.
Ref exception_object(const PyError& error) {
    Ref type = exception_type(python_type_name(error));
    Ref args = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(error.args.size() + (error.filename.empty() ? 0 : 1))));
    Py_ssize_t i = 0;
    for (const PyArg& a : error.args) PyTuple_SET_ITEM(args.get(), i++, arg_object(a).release());
    if (!error.filename.empty()) PyTuple_SET_ITEM(args.get(), i++, native_str(error.filename).release());
    return Ref::check(PyObject_Call(type.get(), args.get(), nullptr));
}

// Answers null so that a C entry point can return raise(e) directly. When the exception itself
// cannot be built, the error left by that attempt is the one set instead.
PyObject* raise(const PyError& error) {
    try {
        Ref exc = exception_object(error);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    } catch (const PythonError&) {
    }
    return nullptr;
}

namespace {
// An exception taken out of the interpreter, with its traceback, to be raised again as it was.
struct HeldException {
    // Each pointer owns one reference and may be null; the destructor drops them, and copying is
    // refused so that no reference is dropped twice.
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

// An error carrying a held exception restores new references to it, so the same object is raised
// again with its traceback and the held copy stays usable for another raise. Without one, the
// described PyError is built anew.
PyObject* raise(const zorva::Error& error) {
    auto held = std::static_pointer_cast<const HeldException>(error.original());
    if (!held) return raise(error.value());
    Py_XINCREF(held->type);
    Py_XINCREF(held->value);
    Py_XINCREF(held->traceback);
    PyErr_Restore(held->type, held->value, held->traceback);
    return nullptr;
}

// The interpreter's error is set before the throw, so every PythonError thrown here has an
// exception pending for whoever catches it.
void throw_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

// ---- calls --------------------------------------------------------------------------

void Call::expect_range(size_t min, size_t max) const {
    // An empty keyword dict passes, as calls through the tuple protocol may bring one.
    if (kwargs && PyDict_Size(kwargs) > 0)
        throw_python(PyExc_TypeError, std::string(name) + "() takes no keyword arguments");
    size_t n = size();
    if (n >= min && n <= max) return;
    // With min 1, max 2 and 3 given, the message reads "f() takes from 1 to 2 positional arguments
    // but 3 were given".
    std::string expected = min == max ? std::to_string(min) : "from " + std::to_string(min) + " to " + std::to_string(max);
    throw_python(PyExc_TypeError, std::string(name) + "() takes " + expected + " positional argument" +
                                      (max == 1 ? "" : "s") + " but " + std::to_string(n) + (n == 1 ? " was" : " were") +
                                      " given");
}
void Call::expect(size_t n) const { expect_range(n, n); }

namespace {
// A new tuple of n arguments; null with the interpreter's error set when it cannot be made.
Ref tuple_of(PyObject* const* items, size_t n) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return tuple;
    for (size_t i = 0; i < n; ++i) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i]);
    }
    return tuple;
}
}  // namespace

// Built lazily into the mutable built member, so repeated calls reuse one tuple and a vector call
// that never asks builds none.
PyObject* Call::args() const {
    if (tuple) return tuple;
    if (!built && !(built = tuple_of(items, count))) throw PythonError{};
    return built.get();
}

Ref Call::keywords_copy() const { return Ref::check(kwargs ? PyDict_Copy(kwargs) : PyDict_New()); }

// Positional arguments fill names in order after skip, keywords then fill by name, and any name
// left empty raises, so the result holds one borrowed object per name. With names (a, b), skip 1,
// items (self, x) and kwargs {b: y}, the result is [x, y]; kwargs {a: y} instead raises "got
// multiple values for argument 'a'".
std::vector<PyObject*> bind_arguments(const Call& call, std::initializer_list<const char*> names, size_t skip) {
    std::vector<PyObject*> bound(names.size(), nullptr);
    // skip is clamped, so a call with fewer items than skip counts zero given instead of wrapping
    // around.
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
            auto k = string_value(key);
            size_t i = 0;
            for (const char* n : names) {
                // A key that is not text matches no name and is reported as '?'.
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
    size_t i = 0;
    for (const char* n : names) {
        if (!bound[i++])
            throw_python(PyExc_TypeError,
                         std::string(call.name) + "() missing 1 required positional argument: '" + n + "'");
    }
    return bound;
}

namespace {

// The layout behind function_type: body runs the call and data is passed to it, dict holds
// attributes through tp_dictoffset and __dict__, name is a C copy that the object owns, and
// vectorcall is the entry the interpreter finds through tp_vectorcall_offset.
struct NativeFunction {
    PyObject_HEAD
    Body body;
    PyObject* data;
    PyObject* dict;
    char* name;
#if PY_VERSION_HEX >= 0x03080000
    vectorcallfunc vectorcall;
#endif
};

// The Call points straight at the tuple's item array, so nothing is copied, and the tuple is
// recorded so that args() answers it.
Call tuple_call(NativeFunction* f, PyObject* self, PyObject* args, PyObject* kwargs) {
    return Call{reinterpret_cast<PyTupleObject*>(args)->ob_item, static_cast<size_t>(PyTuple_GET_SIZE(args)), kwargs,
                f->data, f->name, self, args};
}

PyObject* nf_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    keep_thread_state();
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return guard([&] { return f->body(tuple_call(f, self, args, kwargs)).release(); });
}

#if PY_VERSION_HEX >= 0x03080000
// Calls through the vector protocol (a bound method, the interpreter's own calls) reach the
// body without a tuple of the arguments; keywords take the tuple-and-map form.
PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf may carry the offset flag in its high bit, which PyVectorcall_NARGS strips.
    size_t n = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
    // Keyword values follow the positionals in args, in kwnames order: for f(1, k=2), n is 1,
    // args[1] is 2 and kwnames is ('k',). They are gathered into a dict and the call goes the
    // tuple way.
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
    // Without keywords the body reads the interpreter's own array, and no tuple is made.
    return guard([&] { return f->body(Call{args, n, nullptr, f->data, f->name, self}).release(); });
}
#endif

// Read on the class (obj null or None), the function comes back as it is; read on an instance, it
// is bound through bind_method, which makes it act like a def in a class body.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return guard([&] { return bind_method(self, obj, type).release(); });
}

// Visits the two references the object owns for cycle collection; name is plain memory and body a
// C pointer, so neither is visited.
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

// Untracked before clearing, so the collector never sees a half-cleared object; name came from
// strdup and goes back through free.
void nf_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    nf_clear(self);
    std::free(reinterpret_cast<NativeFunction*>(self)->name);
    PyObject_GC_Del(self);
}

PyObject* nf_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return guard([&] { return native_str(std::string("<built-in function ") + f->name + ">").release(); });
}

// Created on demand, since nf_clear can leave it null.
PyObject* nf_get_dict(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    Py_INCREF(f->dict);
    return f->dict;
}

// Deleting __dict__ (value null) is refused along with non-dicts, so dict is always a dictionary
// or null.
int nf_set_dict(PyObject* self, PyObject* value, void*) {
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
        return -1;
    }
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_INCREF(value);
    Py_XSETREF(f->dict, value);
    return 0;
}

PyGetSetDef nf_getset[] = {
    {const_cast<char*>("__dict__"), nf_get_dict, nf_set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is built once, on first use, in static storage; the extra reference keeps the
// interpreter from deallocating it. PyType_Ready fails with an interpreter error set, which the
// caller then receives as PythonError.
PyTypeObject* function_type() {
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
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        // tp_dictoffset lets generic attribute access read and write f->dict, the same dict that
        // the getset exposes.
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

// data gains a reference that the function owns. The object is wrapped in a Ref as soon as its
// fields are set, so a failure below releases it; the collector tracks it only once it is
// complete.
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
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!(f->dict = PyDict_New())) throw PythonError{};
    set_item(f->dict, "__name__", native_str(name).get());
    // Functions under 2.7 have no __qualname__.
    if (!is_python2()) set_item(f->dict, "__qualname__", native_str(qualname ? qualname : name).get());
    set_item(f->dict, "__module__", module_name ? module_name : Py_None);
    set_item(f->dict, "__doc__", Py_None);
    PyObject_GC_Track(fn.get());
    return fn;
}

// The generic path: an attribute look-up, then a call with a fresh tuple that holds its own
// reference to each argument.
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
// dictionary. The type's version tag changes whenever the type or a base changes and is not
// given to another type; the dictionary's version likewise. The name is held, so that no
// other text takes its address while it is remembered.
struct MethodMemo {
    PyObject* name = nullptr;  // held
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    PyObject* found = nullptr;  // borrowed from the type, as _PyType_Lookup answers
    DictItemMemo in_dict;       // the instance's item under name, or &kAbsent

    // Its address marks "looked up and absent", distinct from any item pointer and from null,
    // which find answers for "not known".
    static inline char kAbsent;

    // The type and dictionary memos are keyed by the name, so a new name resets both; the name
    // gains a reference so that its address cannot be reused while it is remembered.
    void hold(PyObject* n) {
        if (n == name) return;
        Py_INCREF(n);
        Py_XDECREF(name);
        name = n;
        type = nullptr;
        in_dict = {};
    }
};

bool version_tagged(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG); }

// _PyType_Lookup(type, name), remembered while the type keeps its version tag.
PyObject* type_attribute(MethodMemo& memo, PyTypeObject* type, PyObject* name) {
    // A hit needs the same name and type, a valid tag and an unchanged tag value. A type without a
    // valid tag is stored as null, so it goes to _PyType_Lookup on each call until the interpreter
    // tags it.
    if (memo.name == name && memo.type == type && version_tagged(type) && type->tp_version_tag == memo.type_version)
        return memo.found;
    PyObject* found = _PyType_Lookup(type, name);  // borrowed
    memo.hold(name);
    // The look-up gives the type its tag where it had none.
    memo.type = version_tagged(type) ? type : nullptr;
    memo.type_version = type->tp_version_tag;
    memo.found = found;
    return found;
}

// Whether the dictionary holds name, remembered while it keeps its version.
bool dict_holds(MethodMemo& memo, PyObject* dict, PyObject* name) {
    // Answers from the memo only for the remembered name; otherwise it reads the dict and
    // remembers either the item or kAbsent for this dict.
    if (memo.name == name)
        if (void* known = memo.in_dict.find(dict, name)) return known != &MethodMemo::kAbsent;
    PyObject* item = dict_item(dict, name);  // borrowed
    memo.hold(name);
    memo.in_dict.keep(dict, name, item ? static_cast<void*>(item) : &MethodMemo::kAbsent);
    return item != nullptr;
}
}  // namespace

// When the class's attribute is a native function and the instance dict has no item of that name
// to shadow it, the body runs with items (o, arg), the Call a bound call would make:
// o.parse(record) becomes a body call over {o, record} with count 2. A null arg gives a one-item
// call. Anything else goes through the generic look-up and call.
Ref call_method_with(PyObject* o, PyObject* name, PyObject* arg) {
    thread_local MethodMemo memo;  // its held name is never released: a thread's exit has no lock
    PyObject* found = type_attribute(memo, Py_TYPE(o), name);
    if (found && is_native_function(found)) {
        PyObject** dict = _PyObject_GetDictPtr(o);
        if (!dict || !*dict || !dict_holds(memo, *dict, name)) {
            auto* f = reinterpret_cast<NativeFunction*>(found);
            PyObject* items[2] = {o, arg};
            return f->body(Call{items, arg ? 2u : 1u, nullptr, f->data, f->name, found});
        }
    }
    Ref method = Ref::check(PyObject_GetAttr(o, name));
    return Ref::check(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
}

Ref import_attr(const char* module, const char* attr) {
    Ref m = Ref::check(PyImport_ImportModule(module));
    return Ref::check(PyObject_GetAttrString(m.get(), attr));
}

// Builds the namespace a class statement would make: __module__, __doc__, and one native function
// per MethodDef, wrapped as staticmethod or classmethod by kind. It then calls the metaclass (type
// by default) with the name, the bases and that namespace; with no bases, the tuple holds object
// alone.
Ref make_class(PyObject* module, const char* name, std::initializer_list<PyObject*> bases,
               const std::vector<MethodDef>& methods, PyObject* metaclass, const char* doc) {
    Ref module_name = Ref::check(PyObject_GetAttrString(module, "__name__"));
    Ref ns = Ref::check(PyDict_New());
    set_item(ns.get(), "__module__", module_name.get());
    if (doc) set_item(ns.get(), "__doc__", native_str(doc).get());
    for (const MethodDef& m : methods) {
        // "Parser" and "parse", for example, give "Parser.parse".
        std::string qualname = std::string(name) + "." + m.name;
        Ref fn = make_function(m.name, m.body, nullptr, qualname.c_str(), module_name.get());
        if (m.doc) check_status(PyObject_SetAttrString(fn.get(), "__doc__", native_str(m.doc).get()));
        if (m.abstract) check_status(PyObject_SetAttrString(fn.get(), "__isabstractmethod__", Py_True));
        if (m.kind == Kind::Static) fn = Ref::check(PyStaticMethod_New(fn.get()));
        if (m.kind == Kind::Class) fn = Ref::check(PyClassMethod_New(fn.get()));
        set_item(ns.get(), m.name, fn.get());
    }
    Ref base_tuple = Ref::check(PyTuple_New(bases.size() ? static_cast<Py_ssize_t>(bases.size()) : 1));
    if (bases.size() == 0) {
        Py_INCREF(&PyBaseObject_Type);
        PyTuple_SET_ITEM(base_tuple.get(), 0, reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    }
    Py_ssize_t i = 0;
    for (PyObject* b : bases) {
        Py_INCREF(b);
        PyTuple_SET_ITEM(base_tuple.get(), i++, b);
    }
    PyObject* meta = metaclass ? metaclass : reinterpret_cast<PyObject*>(&PyType_Type);
    Ref cls_name = native_str(name);
    return Ref::check(PyObject_CallFunctionObjArgs(meta, cls_name.get(), base_tuple.get(), ns.get(), nullptr));
}

// Interning in place may swap s for an equal string that is already interned, moving the reference
// to it; nothing releases the result, so names can be compared by address.
PyObject* intern(const char* name) {
    PyObject* s = native_str(name).release();
#if PY_MAJOR_VERSION >= 3
    PyUnicode_InternInPlace(&s);
#else
    PyString_InternInPlace(&s);
#endif
    return s;  // kept for the life of the process
}

// ---- options ------------------------------------------------------------------------

Ref options_get(PyObject* options, const char* key, PyObject* fallback) {
    Ref k = native_str(key);
    // Calls options.get(key, fallback), with None when no fallback is given.
    return call_method(options, "get", {k.get(), fallback ? fallback : Py_None});
}

bool truth(PyObject* o) {
    // -1 means the object's truth test raised; that error stays set for the thrown PythonError.
    int t = PyObject_IsTrue(o);
    if (t < 0) throw PythonError{};
    return t != 0;
}

// ---- the log message ----------------------------------------------------------------

namespace {
// Value names come from the settings and the parsers' own tables, so they are few: each
// thread keeps their key objects instead of building one per read.
PyObject* key_object(std::string_view name) {
    // Answers a new reference: a cached key gains one, and a new key enters the cache with an
    // extra reference of the cache's own. Beyond 4096 names, new keys are built on each call and
    // not cached, which bounds what the cache holds.
    thread_local std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> keys;
    auto it = keys.find(name);
    if (it != keys.end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    Ref key = native_str(name);
    if (keys.size() < 4096) keys.emplace(std::string(name), key.new_ref());
    return key.release();
}
}  // namespace

// direct_ is the message's native form when message_of gives one; reads and writes then skip the
// mapping protocol.
PyMessage::PyMessage(PyObject* msg) : msg_(msg), direct_(daemon::message_of(msg)) {}

// A direct value comes first; a miss there, or a message without a native form, goes through
// msg_[name] and needs a text or byte string.
void PyMessage::read(std::string_view name, std::uint64_t name_tag, bool bytes, std::string& out) const {
    if (direct_) {
        if (auto v = daemon::get(direct_, name, name_tag)) {
            out.assign(*v);
            return;
        }
    }
    Ref key = Ref::steal(key_object(name));
    Ref value = Ref::check(PyObject_GetItem(msg_, key.get()));
    if (bytes && !is_bytes(value.get())) {
        // The interpreter's own answer to value.decode(): under CPython 3 a text has none.
        Ref decode = Ref::check(PyObject_GetAttrString(value.get(), "decode"));
    }
    auto s = string_value(value.get());
    if (!s) throw_python(PyExc_TypeError, "log message value is not a string");
    out = std::move(*s);
}

std::string PyMessage::get(std::string_view name) const {
    std::string out;
    read(name, ValueNameTag{}(name), false, out);
    return out;
}

std::string PyMessage::get_bytes(std::string_view name) const {
    std::string out;
    read(name, ValueNameTag{}(name), true, out);
    return out;
}

void PyMessage::set(std::string_view name, std::string_view value) { set(name, ValueNameTag{}(name), value); }

// Stores the value as a byte string through item assignment.
void PyMessage::set_generic(std::string_view name, std::string_view value) {
    Ref key = Ref::steal(key_object(name));
    Ref v = bytes(value);
    check_status(PyObject_SetItem(msg_, key.get(), v.get()));
}

void PyMessage::set_pri(int pri) {
    // The native form sets the priority directly; otherwise msg_.set_pri(pri) is called by its
    // interned name.
    if (direct_) return daemon::set_pri(direct_, pri);
    static PyObject* const name = intern("set_pri");
    Ref p = integer(pri);
    Ref done = Ref::check(PyObject_CallMethodObjArgs(msg_, name, p.get(), nullptr));
}

namespace {
// Set by register_basic_parse and read by registered_basic_parse; null until something registers.
BasicParse g_basic_parse = nullptr;
}  // namespace

void register_basic_parse(BasicParse parse) { g_basic_parse = parse; }
BasicParse registered_basic_parse() { return g_basic_parse; }

// Takes the pending exception out and describes it, leaving none set. The type name is bare for
// built-ins, such as ValueError, and qualified by module otherwise, so class E in module m gives
// "m.E"; if that look-up fails, the name stays RuntimeError. Each argument is kept as an integer
// when it fits 64 bits, as bytes, or as its text, and as an empty text when str() itself raises.
PyError current_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    PyError out;
    // With nothing pending, the error is described the way the interpreter reports a null return
    // without an exception.
    if (!t) return {"SystemError", {PyArg::native("error return without exception set")}, {}};
    std::string name = "RuntimeError";
    try {
        name = str_of(Ref::check(PyObject_GetAttrString(t.get(), "__name__")).get());
        // Built-in exceptions go by their bare name, others by module and name.
        Ref builtin = Ref::steal(PyObject_GetAttrString(builtins_module().get(), name.c_str()));
        // Identity with the built-in of that name decides, so a user class named ValueError still
        // gets its module.
        if (builtin.get() != t.get())
            name = str_of(Ref::check(PyObject_GetAttrString(t.get(), "__module__")).get()) + "." + name;
    } catch (const PythonError&) {
    }
    PyErr_Clear();
    out.type = name;
    Ref args = v ? Ref::steal(PyObject_GetAttrString(v.get(), "args")) : Ref();
    if (args && PyTuple_Check(args.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
            PyObject* a = PyTuple_GET_ITEM(args.get(), i);
            if (is_int(a)) {
                long long n = PyLong_AsLongLong(a);
                if (!(n == -1 && PyErr_Occurred())) {
                    out.args.push_back(PyArg::integer(n));
                    continue;
                }
                PyErr_Clear();
            }
            if (is_bytes(a)) {
                out.args.push_back(PyArg::bytes(*string_value(a)));
                continue;
            }
            try {
                out.args.push_back(PyArg::str(is_text(a) ? *string_value(a) : str_of(a)));
            } catch (const PythonError&) {
                PyErr_Clear();
                out.args.push_back(PyArg::str(""));
            }
        }
    }
    // Clears whatever the failed look-ups or conversions above left set.
    PyErr_Clear();
    return out;
}

namespace {
// The interpreter's current exception as a core error that keeps the exception itself.
// Only Exception and its subclasses are ordinary: SystemExit, KeyboardInterrupt and the
// like pass every guard that prints a diagnostic.
[[noreturn]] void throw_core_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool ordinary = !type || PyErr_GivenExceptionMatches(type, PyExc_Exception);
    auto held = std::make_shared<HeldException>();
    held->type = type;
    held->value = value;
    held->traceback = tb;
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyError described = current_error();
    throw zorva::Error(std::move(described), std::move(held), ordinary);
}

template <class F>
auto core_errors(F&& f) {
    try {
        return f();
    } catch (const PythonError&) {
        throw_core_error();
    }
}
}  // namespace

// The thread's value slots and its newest message. A deque keeps the slots where they are as
// it grows, and side by side, so that a record's reads stay on few cache lines; the tags of
// the slots' names sit apart, so that a look-up scans one or two lines before it compares a
// name.
struct CoreMessage::Pool {
    // slots is a deque so that growth leaves earlier slots where they are; tags runs parallel to
    // it. used is the next free index, and newest is the innermost live message on this thread.
    std::deque<CoreMessage::Read> slots;
    std::vector<std::uint64_t> tags;  // of slots[i], 0 while not valid
    size_t used = 0;
    const CoreMessage* newest = nullptr;
};

namespace {
CoreMessage::Pool& thread_pool() {
    thread_local CoreMessage::Pool pool;
    return pool;
}
}  // namespace

// Each message takes the pool from used onward and links to the message that was newest, forming a
// stack: a message built during a read of an outer one takes slots after the outer's.
CoreMessage::CoreMessage(PyObject* msg)
    : view_(msg), pool_(thread_pool()), outer_(pool_.newest), first_(pool_.used) {
    pool_.newest = this;
}

// Only the newest message gives its slots back: if the outer holds 0 to 3 and the inner takes 4 to
// 6, destroying the inner resets used to 4.
CoreMessage::~CoreMessage() {
    if (pool_.newest == this) {
        pool_.used = first_;
        pool_.newest = outer_;
    }
}

// seen_ is a mask over tag bits, so a clear bit proves the name was never read and skips the scan.
// Otherwise this message's pool slots and then own_ are searched, by tag first and then by name,
// since tags can collide.
CoreMessage::Read* CoreMessage::remembered(std::string_view name, std::uint64_t tag) const {
    if (!(seen_ & seen_bit(tag))) return nullptr;
    const std::uint64_t* tags = pool_.tags.data();
    for (size_t i = first_; i < first_ + count_; ++i) {
        if (tags[i] != tag) continue;
        Read& r = pool_.slots[i];
        if (r.name == name) return &r;
    }
    for (Read& r : own_)
        if (r.tag == tag && r.name == name) return &r;
    return nullptr;
}

// The pool grows only while this message is newest and its slots end at used; once a nested
// message has taken slots after it, further reads go to own_, which the message keeps itself. The
// tag is zeroed until remember runs, so a slot whose read failed is never found.
CoreMessage::Taken CoreMessage::slot() const {
    if (pool_.newest == this && pool_.used == first_ + count_) {
        if (pool_.used == pool_.slots.size()) {
            pool_.slots.emplace_back();
            pool_.tags.push_back(0);
        }
        size_t i = pool_.used++;
        ++count_;
        pool_.slots[i].tag = pool_.tags[i] = 0;
        return {pool_.slots[i], i};
    }
    Read& r = own_.emplace_front();
    return {r, kOwn};
}

void CoreMessage::remember(const Taken& taken, std::string_view name, std::uint64_t tag) const {
    taken.read.name.assign(name);
    taken.read.tag = tag;
    // The bit is set only here, after the read has succeeded.
    seen_ |= seen_bit(tag);
    // By index: a read through the interpreter may have run a nested message that grew the tags.
    if (taken.index != kOwn) pool_.tags[taken.index] = tag;
}

std::string CoreMessage::get(std::string_view name) const { return std::string(view(name)); }

std::string CoreMessage::get_bytes(std::string_view name) const { return std::string(view_bytes(name)); }

std::string_view CoreMessage::view(std::string_view name) const { return view(name, ValueNameTag{}(name)); }

// A first read fills a fresh slot through the view and then remembers it; repeating the name
// answers the remembered string with no call.
std::string_view CoreMessage::view(std::string_view name, std::uint64_t tag) const {
    if (Read* known = remembered(name, tag)) return known->value;
    Taken taken = slot();
    core_errors([&] { view_.read(name, tag, false, taken.read.value); });
    remember(taken, name, tag);
    return taken.read.value;
}

std::string_view CoreMessage::view_bytes(std::string_view name) const { return view_bytes(name, ValueNameTag{}(name)); }

std::string_view CoreMessage::view_bytes(std::string_view name, std::uint64_t tag) const {
    Read* known = remembered(name, tag);
    // Read directly, every value is a byte string; through the protocol what get() remembered
    // is not the answer, since that accepts a text.
    if (known && view_.direct()) return known->value;
    // Through the protocol a byte read is repeated each time; when the name is already remembered,
    // the fresh value goes into the known slot, and the slot just taken is left without a tag.
    Taken taken = slot();
    Read& r = taken.read;
    core_errors([&] { view_.read(name, tag, true, r.value); });
    if (known) {
        // An equal value leaves the bytes of views already handed out in place.
        if (known->value != r.value) known->value.swap(r.value);
        return known->value;
    }
    remember(taken, name, tag);
    return r.value;
}

// Tries the native form first without touching the cache, and falls back to a cached read only
// when that has nothing.
std::string_view CoreMessage::peek_bytes(std::string_view name) const {
    std::uint64_t tag = ValueNameTag{}(name);
    if (auto v = view_.peek_direct(name, tag)) return *v;
    return view_bytes(name, tag);
}

// Read directly, a value is the same byte string whether it is viewed as text or as bytes.
std::string_view CoreMessage::peek(std::string_view name) const {
    std::uint64_t tag = ValueNameTag{}(name);
    if (auto v = view_.peek_direct(name, tag)) return *v;
    return view(name, tag);
}

// Writes through first, then updates a remembered value so that later views agree; a failed write
// throws before the cache changes.
void CoreMessage::set(std::string_view name, std::string_view value) {
    std::uint64_t tag = ValueNameTag{}(name);
    core_errors([&] { view_.set(name, tag, value); });
    if (Read* known = remembered(name, tag)) known->value.assign(value);
}

void CoreMessage::set_pri(int pri) {
    core_errors([&] { view_.set_pri(pri); });
}

// ---- modules ------------------------------------------------------------------------

void write_stdout(std::string_view line) {
    // Any pending exception is saved around the write and restored after it, so printing never
    // loses or replaces the caller's error; a missing or None sys.stdout drops the line.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (out && out != Py_None) {
        try {
            Ref s = native_str(line);
            call_method(out, "write", {s.get()});
        } catch (const PythonError&) {
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

namespace {
// Takes the interpreter lock itself, so the sink can be called from a thread that does not hold
// it.
void interpreter_stdout_sink(std::string_view line) {
    PyGILState_STATE state = PyGILState_Ensure();
    write_stdout(line);
    PyGILState_Release(state);
}

// The core's blocking work runs without the interpreter lock; sections may nest.
thread_local int t_blocking_depth = 0;
thread_local PyThreadState* t_blocking_state = nullptr;

// Only the outermost section releases the lock and saves the thread state; inner ones only count.
// Depth 0 to 1 releases, 1 to 2 and 2 to 1 do nothing, and 1 to 0 restores.
void release_interpreter() {
    if (t_blocking_depth++ == 0) t_blocking_state = PyEval_SaveThread();
}

void reacquire_interpreter() {
    if (--t_blocking_depth == 0) PyEval_RestoreThread(t_blocking_state);
}
}  // namespace

void setup_runtime() {
    static std::once_flag once;
    // call_once installs the generation, the diagnostic sink and the blocking hooks once per
    // process, however many modules call this.
    std::call_once(once, [] {
        set_generation(is_python2() ? Generation::Py2 : Generation::Py3);
        set_diagnostic_sink(interpreter_stdout_sink);
        set_blocking_hooks({release_interpreter, reacquire_interpreter});
    });
}

void keep_thread_state() {
    // The flag is per OS thread, so the extra Ensure happens once per thread and is never matched
    // by a Release.
    thread_local bool kept = false;
    if (!kept) {
        // Never released: syslog-ng's own Release then only drops the lock.
        PyGILState_Ensure();
        kept = true;
    }
}

namespace {
// An error number's text followed by the file or command it concerns, as str() shows them
// (repr() leaves the file out): the same type and number, or the error itself.
Ref with_filename_shown(PyObject* error) {
    // An environment error with errno, strerror and filename all set is rebuilt as the same type
    // from (errno, "strerror: 'filename'"), so its repr shows the file: errno 2, "No such file or
    // directory" and "x" give args (2, "No such file or directory: 'x'"). Any failure answers the
    // original error.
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

// Takes the pending exception out and prints the repr of (label, exception) on stdout; the
// exception is not restored, and a missing value prints as None.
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

// Runtime setup runs before the module body, so its hooks are in place for whatever the body runs;
// the new module is released as the result.
PyObject* init_module(const char* name, void (*body)(PyObject* module)) {
    return guard([&] {
        setup_runtime();
        Ref m = create_module(name);
        body(m.get());
        return m.release();
    });
}

}  // namespace zorva::py
