// Owned references to Python objects.
//
// Every strong reference the module takes lives in a Ref, so it is released
// on every path out of a scope, error paths included.  Borrowed pointers are
// plain PyObject* and are never kept across a call that can run Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace free_models {

class Ref {
public:
    constexpr Ref() noexcept = default;

    // Takes over a new reference (possibly null, meaning "an error is set").
    static Ref steal(PyObject *obj) noexcept {
        Ref ref;
        ref.obj_ = obj;
        return ref;
    }

    // Takes a new reference to a borrowed object (possibly null).
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    Ref(const Ref &other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref &operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    // Releasing the reference can run Python code (a finalizer).
    ~Ref() { Py_XDECREF(obj_); }

    PyObject *get() const noexcept { return obj_; }
    // Hands the reference to the caller, who now owns it.
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject *obj_ = nullptr;
};

}  // namespace free_models
