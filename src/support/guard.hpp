// The one boundary between C++ and the interpreter.
//
// The rule: C++ exceptions (std::bad_alloc from a growing std::string or std::vector, above all) may
// be thrown anywhere inside vestry, but none may unwind into the interpreter, whose C frames cannot
// be unwound through: the process would end in std::terminate. So every function the interpreter
// (or a C library) calls is reached through a guard defined here and nowhere else: function objects
// (vs::Function), every type slot and method table entry (tp_new, tp_init, tp_dealloc, tp_repr,
// tp_hash, tp_richcompare, tp_iternext, am_send, getters, setters, ...), module exec functions and
// callbacks. Write the slot as `vs::guarded<&my_slot>`, never as `my_slot` itself.
//
// A guarded call that throws std::bad_alloc raises MemoryError; any other std::exception a
// RuntimeError with its what() text; anything else a RuntimeError naming an unknown C++ exception.
// The value returned then is the slot's own failure value: nullptr, -1 or PYGEN_ERROR. A slot with
// no way to report (tp_dealloc, tp_finalize) reports the exception as unraisable, as CPython does for
// an exception raised by __del__.
#pragma once
#include "ref.hpp"

#include <exception>
#include <type_traits>

namespace vs {

// Sets the Python exception for the C++ exception being handled; call only inside a catch block.
void raise_current_exception() noexcept;
// The same, then reports it with PyErr_WriteUnraisable, keeping any exception already set.
void report_current_exception(PyObject* where) noexcept;

namespace guard_detail {

template <typename R>
constexpr R failure() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (std::is_same_v<R, PySendResult>)
        return PYGEN_ERROR;
    else
        return static_cast<R>(-1);
}

template <auto Fn>
struct Guard;

template <typename R, typename... A, R (*Fn)(A...)>
struct Guard<Fn> {
    static R call(A... args) noexcept {
        try {
            return Fn(args...);
        } catch (...) {
            if constexpr (std::is_void_v<R>) {
                report_current_exception(nullptr);
            } else {
                raise_current_exception();
                return failure<R>();
            }
        }
    }
};

}  // namespace guard_detail

// The C-ABI entry point for `Fn`, same signature, that never lets an exception through.
template <auto Fn>
inline constexpr auto guarded = &guard_detail::Guard<Fn>::call;

// For callbacks that a C library (libcurl) calls while the GIL is released, so no Python exception
// can be set there: keep() stores the exception being handled, and rethrow() throws it again once
// the caller is back under the GIL and inside a guarded entry point, which translates it.
class HeldException {
public:
    void keep() noexcept { held_ = std::current_exception(); }
    explicit operator bool() const noexcept { return static_cast<bool>(held_); }
    void rethrow() {
        if (held_) std::rethrow_exception(std::exchange(held_, nullptr));
    }

private:
    std::exception_ptr held_;
};

}  // namespace vs
