// ref.hpp - Ref, the owner of one strong reference.
//
// A Ref owns what it holds and releases it when it goes out of scope, so an
// early `return NULL` on an error path never leaks.  Constructing one names
// the transfer: Ref::steal() for a new reference returned by the C API,
// Ref::incref() for a borrowed one.  An empty Ref returned from a function
// means that a Python exception is set.
#pragma once

#include "compat.hpp"

#include <utility>

namespace quelmo {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept
    {
        // Swap first: the old object's destructor may run Python code that
        // looks at this Ref again.
        PyObject* old = obj_;
        obj_ = other.obj_;
        other.obj_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (may be NULL).
    static Ref steal(PyObject* obj) noexcept
    {
        Ref r;
        r.obj_ = obj;
        return r;
    }
    // Adds a reference to a borrowed object (may be NULL).
    static Ref incref(PyObject* obj) noexcept
    {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference on to the caller or to a stealing API call.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    void reset() noexcept
    {
        PyObject* old = std::exchange(obj_, nullptr);
        Py_XDECREF(old);
    }

private:
    PyObject* obj_ = nullptr;
};

// Holds a pending exception aside while code that may set errors of its own
// runs (making a traceback entry), and puts it back unchanged when the scope
// ends.
class ErrorScope {
public:
    ErrorScope() noexcept : exc_(PyErr_GetRaisedException()) {}
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    ~ErrorScope()
    {
        // Anything raised inside the scope is secondary to the saved error.
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
    }

private:
    PyObject* exc_;
};

} // namespace quelmo
