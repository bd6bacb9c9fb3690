// Class building: classes made the way a class statement makes them (through their metaclass,
// with native functions as methods), and native state kept on instances under private names.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "functions.h"
#include "interpreter_internals.h"

namespace zorva::py {

enum class Kind { Instance, Static, Class };

struct MethodDef {
    const char* name;
    Body body;
    Kind kind = Kind::Instance;
    bool abstract = false;
    const char* doc = nullptr;
};

// Builds a class the way a class statement does: metaclass(name, bases, namespace).
// bases empty means (object,); metaclass null means type.
Ref make_class(PyObject* module, const char* name, std::initializer_list<PyObject*> bases,
               const std::vector<MethodDef>& methods, PyObject* metaclass = nullptr, const char* doc = nullptr);

// ---- native state on instances ------------------------------------------------------
// A C++ object kept in the instance's __dict__ under a private name, in a capsule: the drivers'
// private state stays a member of the instance, as the interpreter shows it.

template <class T>
void set_native(PyObject* self, PyObject* key, std::shared_ptr<T> value);
template <class T>
T& get_native(PyObject* self, PyObject* key);  // AttributeError when absent

namespace detail {
template <class T>
void capsule_free(PyObject* capsule) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
}

// The state in a capsule that set_native<T> made; throws for any other object.
template <class T>
T* native_in(PyObject* capsule) {
    // A capsule this module made carries the very same name text, and its holder as context;
    // any other has its name compared as the interpreter does.
    void* p = PyCapsule_CheckExact(capsule) && PyCapsule_GetName(capsule) == typeid(T).name()
                  ? PyCapsule_GetContext(capsule)
                  : nullptr;
    if (!p) p = PyCapsule_GetPointer(capsule, typeid(T).name());
    if (!p) throw PythonError{};
    return static_cast<std::shared_ptr<T>*>(p)->get();
}
}  // namespace detail

template <class T>
void set_native(PyObject* self, PyObject* key, std::shared_ptr<T> value) {
    auto* holder = new std::shared_ptr<T>(std::move(value));
    PyObject* capsule = PyCapsule_New(holder, typeid(T).name(), detail::capsule_free<T>);
    if (!capsule) {
        delete holder;
        throw PythonError{};
    }
    Ref owned = Ref::steal(capsule);
    // The holder again as the context: get_native finds it there without comparing names.
    check_status(PyCapsule_SetContext(capsule, holder));
    check_status(PyObject_SetAttr(self, key, capsule));
}

template <class T>
T& get_native(PyObject* self, PyObject* key) {
    // Straight from the instance's own dictionary, where set_native put it: once per record,
    // the generic attribute look-up through the class costs more than the work it guards.
    // The same object's state again, as every record asks for it, while its dictionary is
    // unchanged.
    thread_local internals::VersionMemo memo;
    void* known = internals::own_item(memo, self, key, [](PyObject* held) -> void* {
        return held ? const_cast<std::remove_const_t<T>*>(detail::native_in<T>(held)) : nullptr;
    });
    if (known) return *static_cast<T*>(known);
    // The instance keeps the capsule alive for as long as the caller holds self.
    Ref capsule = Ref::check(PyObject_GetAttr(self, key));
    return *detail::native_in<T>(capsule.get());
}

// ---- what a driver object holds ------------------------------------------------------
// syslog-ng 3.38 keeps a reference to every driver object it makes (the bound init method it
// looks up for the call and never releases): the object outlives its configuration, one more
// at every reload. An entry class's deinit therefore lets go of the driver it holds. Made at
// the start of deinit; when deinit ends, whatever it raised, self's member `key` is set to
// `value`, or deleted when `value` is null.
class ReleasedAtDeinit {
public:
    ReleasedAtDeinit(PyObject* self, PyObject* key, PyObject* value = nullptr) : self_(self), key_(key), value_(value) {}
    ReleasedAtDeinit(const ReleasedAtDeinit&) = delete;
    ReleasedAtDeinit& operator=(const ReleasedAtDeinit&) = delete;
    ~ReleasedAtDeinit();

private:
    PyObject* self_;
    PyObject* key_;
    PyObject* value_;
};

}  // namespace zorva::py
