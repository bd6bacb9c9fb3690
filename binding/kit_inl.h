// Template parts of the kit.
#pragma once

#include <new>
#include <stdexcept>

namespace zorva::py {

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

namespace detail {
template <class T>
void capsule_free(PyObject* capsule) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, typeid(T).name()));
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
    PyObject** dict = _PyObject_GetDictPtr(self);
    // The same object's state again, as every record asks for it, while its dictionary is unchanged.
    thread_local DictItemMemo memo;
    if (dict && *dict)
        if (void* known = memo.find(*dict, key)) return *static_cast<T*>(known);
    PyObject* held = dict && *dict ? dict_item(*dict, key) : nullptr;  // borrowed
    Ref capsule = held ? Ref::borrow(held) : Ref::check(PyObject_GetAttr(self, key));
    // A capsule this module made carries the very same name text, and its holder as context;
    // any other has its name compared as the interpreter does.
    void* p = PyCapsule_CheckExact(capsule.get()) && PyCapsule_GetName(capsule.get()) == typeid(T).name()
                  ? PyCapsule_GetContext(capsule.get())
                  : nullptr;
    if (!p) p = PyCapsule_GetPointer(capsule.get(), typeid(T).name());
    if (!p) throw PythonError{};
    // The instance keeps the capsule alive for as long as the caller holds self.
    T& state = **static_cast<std::shared_ptr<T>*>(p);
    if (held) memo.keep(*dict, key, const_cast<void*>(static_cast<const void*>(&state)));
    return state;
}

}  // namespace zorva::py
