// The one place vestry reaches past the interpreter's public C API, and the public replacements for
// the private calls it used to make.
//
// A private use stays only where it measurably pays, only for the interpreters whose layout it was
// checked against (CPython 3.11, 3.12 and 3.13, with the GIL), and always with a public fallback.
// Any other interpreter gets the fallbacks, so a new release builds unchanged or fails here alone.
// Defining VESTRY_PUBLIC_API_ONLY gives the fallbacks on every interpreter (how they are tested).
#pragma once
#include <Python.h>
#include <pythread.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#if !defined(VESTRY_PUBLIC_API_ONLY) && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030B0000 && \
    PY_VERSION_HEX < 0x030E0000
#define VS_KNOWN_INTERPRETER 1
#include <semaphore.h>
#else
#define VS_KNOWN_INTERPRETER 0
#endif

namespace vs::compat {

// ---- public everywhere, written once --------------------------------------------------------------

// The pending exception becomes the cause (and context) of a new one of `type`, as a generator
// turns a StopIteration into RuntimeError. Always returns nullptr.
inline PyObject* raise_from_pending(PyObject* type, const char* format, ...) {
    PyObject *cause_type, *cause, *cause_tb;
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
    if (cause && cause_tb) PyException_SetTraceback(cause, cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    if (!cause) return nullptr;
    PyObject *new_type, *raised, *tb;
    PyErr_Fetch(&new_type, &raised, &tb);
    PyErr_NormalizeException(&new_type, &raised, &tb);
    if (raised && PyExceptionInstance_Check(raised)) {
        PyException_SetCause(raised, Py_NewRef(cause));
        PyException_SetContext(raised, cause);  // steals
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(new_type, raised, tb);
    return nullptr;
}

// StopIteration(value) raised as a generator's `return value` raises it: a tuple or an exception
// is wrapped so that it arrives as the value itself. 0, or -1 with another exception set.
inline int set_stop_iteration_value(PyObject* value) {
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return 0;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!stop) return -1;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return 0;
}

// The value of a pending StopIteration (None without one), which is cleared: 0 with *value owned;
// -1 with the exception left set when it is not a StopIteration.
inline int fetch_stop_iteration_value(PyObject** value) {
    *value = nullptr;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        if (PyErr_Occurred()) return -1;
        *value = Py_NewRef(Py_None);
        return 0;
    }
    PyObject *type, *stop, *tb;
    PyErr_Fetch(&type, &stop, &tb);
    PyErr_NormalizeException(&type, &stop, &tb);
    if (stop && PyObject_TypeCheck(stop, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        PyObject* found = reinterpret_cast<PyStopIterationObject*>(stop)->value;
        *value = Py_NewRef(found ? found : Py_None);
        Py_XDECREF(type);
        Py_XDECREF(stop);
        Py_XDECREF(tb);
        return 0;
    }
    PyErr_Restore(type, stop, tb);
    return -1;
}

// obj.name: 1 with *value owned, 0 without an exception when there is no such attribute, -1 on error.
inline int optional_attr(PyObject* obj, PyObject* name, PyObject** value) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, value);
#else
    *value = PyObject_GetAttr(obj, name);
    if (*value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// 1 when the int `value` is below zero, 0 when not, -1 with an exception set.
inline int long_is_negative(PyObject* value) {
    static PyObject* const zero = PyLong_FromLong(0);
    if (!zero) return -1;
    return PyObject_RichCompareBool(value, zero, Py_LT);
}

// Whether throw() into a coroutine that never started runs the exception through its body, which turns a
// StopIteration into RuntimeError (3.11); from 3.12 on it leaves before the body and arrives unchanged.
inline constexpr bool kThrowBeforeStartEntersBody = PY_VERSION_HEX < 0x030C0000;

// ---- int <-> fixed-width two's complement -----------------------------------------------------------

#if PY_VERSION_HEX < 0x030D0000 && !VS_KNOWN_INTERPRETER
// obj.method(first, "little" or "big", signed=is_signed), for int.to_bytes and int.from_bytes.
inline PyObject* call_with_signed(PyObject* obj, const char* method, PyObject* first, bool little_endian,
                                  bool is_signed) {
    static PyObject* const kwnames = Py_BuildValue("(s)", "signed");
    PyObject* name = PyUnicode_FromString(method);
    PyObject* order = PyUnicode_FromString(little_endian ? "little" : "big");
    PyObject* result = nullptr;
    if (kwnames && name && order) {
        PyObject* args[] = {obj, first, order, is_signed ? Py_True : Py_False};
        result = PyObject_VectorcallMethod(name, args, 3, kwnames);
    }
    Py_XDECREF(name);
    Py_XDECREF(order);
    return result;
}
#endif

// The int `value` as `n` bytes: 0, or -1 with OverflowError (too big, or negative for unsigned).
inline int long_as_bytes(PyObject* value, unsigned char* out, size_t n, bool little_endian, bool is_signed) {
#if PY_VERSION_HEX >= 0x030D0000
    int flags = little_endian ? Py_ASNATIVEBYTES_LITTLE_ENDIAN : Py_ASNATIVEBYTES_BIG_ENDIAN;
    if (!is_signed) flags |= Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE;
    Py_ssize_t needed = PyLong_AsNativeBytes(value, out, static_cast<Py_ssize_t>(n), flags);
    if (needed < 0) {
        // REJECT_NEGATIVE says so with ValueError; the callers know OverflowError, as the old call raised.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        }
        return -1;
    }
    if (static_cast<size_t>(needed) > n) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return -1;
    }
    return 0;
#elif VS_KNOWN_INTERPRETER
    // No public call before 3.13; int.to_bytes() would add a method call and a bytes object per value.
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(value), out, n, little_endian, is_signed);
#else
    PyObject* length = PyLong_FromSize_t(n);
    PyObject* bytes = length ? call_with_signed(value, "to_bytes", length, little_endian, is_signed) : nullptr;
    Py_XDECREF(length);
    if (!bytes) return -1;
    std::memcpy(out, PyBytes_AS_STRING(bytes), n);
    Py_DECREF(bytes);
    return 0;
#endif
}

// The int that `n` bytes of two's complement (or unsigned) hold; new reference or nullptr.
inline PyObject* long_from_bytes(const unsigned char* bytes, size_t n, bool little_endian, bool is_signed) {
#if PY_VERSION_HEX >= 0x030D0000
    int flags = little_endian ? Py_ASNATIVEBYTES_LITTLE_ENDIAN : Py_ASNATIVEBYTES_BIG_ENDIAN;
    return is_signed ? PyLong_FromNativeBytes(bytes, n, flags) : PyLong_FromUnsignedNativeBytes(bytes, n, flags);
#elif VS_KNOWN_INTERPRETER
    // No public call before 3.13; int.from_bytes() would add a bytes object and a method call per value.
    return _PyLong_FromByteArray(bytes, n, little_endian, is_signed);
#else
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(n));
    if (!raw) return nullptr;
    PyObject* result =
        call_with_signed(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", raw, little_endian, is_signed);
    Py_DECREF(raw);
    return result;
#endif
}

// ---- types ------------------------------------------------------------------------------------------

// `name` found along type(obj).__mro__ without calling descriptors (borrowed; nullptr without an
// exception when absent), as the interpreter looks special methods up.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* dict = PyType_GetDict(base);  // the type keeps it alive after our reference goes
        Py_XDECREF(dict);
#else
        PyObject* dict = base->tp_dict;
#endif
        PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // as the interpreter's own lookup, which reports absence only
            return nullptr;
        }
    }
    return nullptr;
}

// A number that changes whenever `type` or a base changes, or 0 when there is none to trust (the
// caller then looks everything up again).
inline unsigned int type_version(PyTypeObject* type) {
#if VS_KNOWN_INTERPRETER
    // The method cache's version tag (0 when unassigned or reset by a change). It spares the two
    // lookups of each tier-1 hand-out: 3656 -> 3400 instructions a borrow on 3.11 (callgrind), -7%.
    return type->tp_version_tag;
#else
    (void)type;
    return 0;
#endif
}

// ---- objects kept for reuse ---------------------------------------------------------------------------

#if VS_KNOWN_INTERPRETER
// A freed object of one of our own GC types may be kept and brought back with a fresh reference count
// instead of going through the allocator (the pool's per-borrow context and bound steps): 3810 -> 3400
// instructions a tier-1 borrow on 3.11 (callgrind), -11%.
inline constexpr bool kReuseObjects = true;
inline void revive(PyObject* obj) { _Py_NewReference(obj); }
#else
inline constexpr bool kReuseObjects = false;
inline void revive(PyObject*) {}
#endif

// ---- the idle probe of a _thread.lock -------------------------------------------------------------------

#if VS_KNOWN_INTERPRETER
// _thread.lock as Modules/_threadmodule.c lays it out in 3.11, 3.12 and 3.13 (3.14 moves it onto a
// PyMutex). Read only after thread_lock_layout_matches() has watched a live lock behave as it says.
struct ThreadLock {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};
// The PyThread locks of these interpreters are POSIX semaphores when sys.thread_info.lock says
// "semaphore"; a non-blocking take is then one sem_trywait, as PyThread_acquire_lock_timed(lock, 0, 0)
// does it but without the monotonic-clock read that function makes even for a zero time-out
// (about 10% of a tier-1 borrow). With the lock's methods instead of all this, a tier-1 borrow costs
// 4541 instead of 3400 instructions on 3.11 (callgrind, +34%) and pool_status on 64 clients 90533
// instead of 23078 (x3.9).
inline bool thread_locks_are_semaphores = false;

inline bool thread_lock_try(ThreadLock* raw) {
    // `locked` is set, under the interpreter lock, only while the lock is held.
    if (raw->locked) return false;
    if (thread_locks_are_semaphores) {
        int status;
        do {
            status = sem_trywait(static_cast<sem_t*>(raw->lock_lock));
        } while (status != 0 && errno == EINTR);
        if (status != 0) return false;
    } else if (PyThread_acquire_lock_timed(raw->lock_lock, 0, 0) != PY_LOCK_ACQUIRED) {
        return false;
    }
    raw->locked = 1;
    return true;
}

inline void thread_lock_release(ThreadLock* raw) {
    raw->locked = 0;
    if (thread_locks_are_semaphores)
        sem_post(static_cast<sem_t*>(raw->lock_lock));
    else
        PyThread_release_lock(raw->lock_lock);
}
#endif

// Whether instances of `type` (_thread.LockType) may be taken and released directly through
// thread_lock_take() and thread_lock_give(): checked against a live lock from `thread_module`. False on
// every interpreter whose layout is not known here, and then the callers use the lock's methods.
// An exception may be left set.
inline bool thread_lock_layout_matches(PyObject* thread_module, PyTypeObject* type) {
#if VS_KNOWN_INTERPRETER
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(ThreadLock))) return false;
    PyObject* lock = PyObject_CallMethod(thread_module, "allocate_lock", nullptr);
    if (!lock) return false;
    bool matches = false;
    if (Py_IS_TYPE(lock, type)) {
        auto* raw = reinterpret_cast<ThreadLock*>(lock);
        if (raw->locked == 0 && raw->lock_lock) {
            PyObject* taken = PyObject_CallMethod(lock, "acquire", nullptr);
            // Held: a non-blocking attempt on the underlying lock must fail.
            if (taken && raw->locked == 1 && PyThread_acquire_lock_timed(raw->lock_lock, 0, 0) == PY_LOCK_FAILURE) {
                PyObject* released = PyObject_CallMethod(lock, "release", nullptr);
                matches = released && raw->locked == 0;
                Py_XDECREF(released);
            }
            Py_XDECREF(taken);
        }
    }
    Py_DECREF(lock);
    if (!matches) return false;
    // sys.thread_info rather than PyThread_GetInfo(): on 3.13 every call of the latter readies its
    // static struct-sequence type again, which leaves a freed weak reference in tuple's subclass
    // list (the next collection reads it).
    PyObject* info = PySys_GetObject("thread_info");  // borrowed
    if (!info || !PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) return false;
    PyObject* kind = PyTuple_GET_ITEM(info, 1);
    thread_locks_are_semaphores =
        kind && PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "semaphore") == 0;
    return true;
#else
    (void)thread_module;
    (void)type;
    return false;
#endif
}

// lock.acquire(blocking=False) on a lock whose type passed thread_lock_layout_matches().
inline bool thread_lock_take(PyObject* lock) {
#if VS_KNOWN_INTERPRETER
    return thread_lock_try(reinterpret_cast<ThreadLock*>(lock));
#else
    (void)lock;
    return false;
#endif
}

// Whether such a lock is held (by anyone).
inline bool thread_lock_held(PyObject* lock) {
#if VS_KNOWN_INTERPRETER
    return reinterpret_cast<ThreadLock*>(lock)->locked != 0;
#else
    (void)lock;
    return false;
#endif
}

// lock.release() on such a lock that is held.
inline void thread_lock_give(PyObject* lock) {
#if VS_KNOWN_INTERPRETER
    thread_lock_release(reinterpret_cast<ThreadLock*>(lock));
#else
    (void)lock;
#endif
}

}  // namespace vs::compat
