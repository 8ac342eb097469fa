// Owned references: every PyObject* that this library owns lives in a Ref, so an early return on an
// error path can neither leak it nor release it twice.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vs {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference (the usual result of a C API call); nullptr stays empty.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference of our own to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (e.g. as a function's result).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// An interned str made on first use and kept for the life of the process, like CPython's own
// identifiers: a static, not module state, as an interned str is immutable and the same for every
// module object. Yields nullptr (with MemoryError set) only if the very first creation failed.
#define VS_ID(text)                                                          \
    ([]() -> PyObject* {                                                     \
        static PyObject* const interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                                    \
    }())

}  // namespace vs
