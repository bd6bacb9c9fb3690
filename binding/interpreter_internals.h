// The interpreter's internals, in one place: every use of CPython's private API and of its
// objects' layouts, each beside the public path it shortcuts.
//
// On every record the entry object finds its parser in its own dictionary, the parser finds its
// native state there, and the entry dispatches a native method without building a bound method.
// Through the public API each of these is a generic attribute look-up that costs more than the
// work it guards. Here the object's dictionary is read directly, and the answer is remembered
// (VersionMemo) by the identity and version tag of the dictionary or type it came from: CPython
// changes a dictionary's version with every change of its contents and a type's tag with every
// change of the type or a base, and never gives either to another object.
//
// The switch: ZORVA_PUBLIC_API_ONLY defined (cmake -DZORVA_PUBLIC_API_ONLY=ON, for the whole
// build, as the modules compile the inline parts too) turns every fast path here off; each answer
// then comes from the generic look-up and call of the public API, with the same results. The
// fast paths are also off for an interpreter they were not checked against (CPython 3.12 on,
// which deprecates the dictionary's version); 2.7 keeps no dictionary version, so there only the
// type's memo and the direct dictionary read apply.
#pragma once

#include <cstdint>

#include "compat.h"

#if !defined(ZORVA_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
#define ZORVA_INTERPRETER_FAST_PATHS 1
#else
#define ZORVA_INTERPRETER_FAST_PATHS 0
#endif

namespace zorva::py::internals {

// The version of a dictionary's contents; 0 where the interpreter keeps none.
inline std::uint64_t dict_version(PyObject* dict) {
#if ZORVA_INTERPRETER_FAST_PATHS && PY_VERSION_HEX >= 0x03060000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// The version tag of a type; 0 while it has none (the interpreter hands tags out at look-ups).
inline std::uint64_t type_version(PyTypeObject* type) {
#if ZORVA_INTERPRETER_FAST_PATHS
    // Tagged or not in the top half, so that a valid tag of 0 still counts.
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)
               ? (std::uint64_t{1} << 32) | type->tp_version_tag
               : 0;
#else
    (void)type;
    return 0;
#endif
}

// One answer taken from an owner (a dictionary or a type) under a key, remembered by the owner's
// identity and version: while neither changed, the owner still holds the same item, so the answer
// still holds. One per call site and thread. The caller keeps the key alive while remembered
// (interned names are never released), so that no other key takes its address.
struct VersionMemo {
    const void* owner = nullptr;
    std::uint64_t version = 0;  // 0: nothing remembered
    PyObject* key = nullptr;
    void* answer = nullptr;

    bool holds(const void* o, std::uint64_t v, PyObject* k) const {
        return v && o == owner && k == key && v == version;
    }
    void keep(const void* o, std::uint64_t v, PyObject* k, void* a) {
        owner = o;
        version = v;
        key = k;
        answer = a;
    }
};

// What make(item) answers for o's own dictionary item under key (an interned name), remembered
// while the dictionary keeps its version. make gets the item borrowed, null when o has no
// dictionary or the dictionary no such item, and answers what to remember (null: nothing).
// Null with the fast paths off: the caller asks the generic way.
template <class Make>
inline void* own_item(VersionMemo& memo, PyObject* o, PyObject* key, Make&& make) {
#if ZORVA_INTERPRETER_FAST_PATHS
    PyObject** slot = _PyObject_GetDictPtr(o);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict) return make(nullptr);
    // The version before make runs: a change it makes leaves the memo stale, never wrong.
    std::uint64_t version = dict_version(dict);
    if (memo.holds(dict, version, key)) return memo.answer;
    void* answer = make(dict_item(dict, key));
    if (answer && version) memo.keep(dict, version, key, answer);
    return answer;
#else
    (void)memo, (void)o, (void)key, (void)make;
    return nullptr;
#endif
}

// The attribute the type or a base defines under name (an interned name), borrowed, remembered
// while the type keeps its version tag; null when none defines it, or with the fast paths off:
// the caller asks the generic way.
inline PyObject* type_attribute(VersionMemo& memo, PyTypeObject* type, PyObject* name) {
#if ZORVA_INTERPRETER_FAST_PATHS
    if (memo.holds(type, type_version(type), name)) return static_cast<PyObject*>(memo.answer);
    PyObject* found = _PyType_Lookup(type, name);  // borrowed
    // The look-up gives the type its tag where it had none.
    memo.keep(type, type_version(type), name, found);
    return found;
#else
    (void)memo, (void)type, (void)name;
    return nullptr;
#endif
}

// The items of a tuple, in place.
inline PyObject* const* tuple_items(PyObject* tuple) {
#if ZORVA_INTERPRETER_FAST_PATHS
    return reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
#else
    return PySequence_Fast_ITEMS(tuple);
#endif
}

}  // namespace zorva::py::internals
