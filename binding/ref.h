// Owning references: reference counting stays invisible to module code.
#pragma once

#include <Python.h>

#include <utility>

namespace zorva::py {

// Thrown when a Python exception is already set; the boundary hands it to the interpreter.
struct PythonError {};

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    // For results of the C API: a null result means an exception is set.
    static Ref check(PyObject* p) {
        if (!p) throw PythonError{};
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    // A new reference for returning to the interpreter.
    PyObject* new_ref() const {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// Raise if a C API call reported failure by -1.
inline void check_status(int rc) {
    if (rc < 0) throw PythonError{};
}

}  // namespace zorva::py
