#include "locks.hpp"

#include "errors.hpp"

#include <semaphore.h>

#include <cerrno>

namespace pool {
namespace {

// The layout of CPython 3.11's _thread.lock object (Modules/_threadmodule.c). The probe of an idle
// client is the pool's hot path; for the host's own lock it does what lock.acquire(blocking=False)
// and lock.release() do, without parsing arguments. Used only after init_lock_type() has checked
// the layout against a live lock.
struct HostLock {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};

bool is_host_lock(const State& s, PyObject* lock) { return s.host_lock_type && Py_IS_TYPE(lock, s.host_lock_type); }

HostLock* as_host_lock(PyObject* lock) { return reinterpret_cast<HostLock*>(lock); }

// Takes a live lock through its methods and watches the fields move as the layout says they must.
bool layout_matches(PyObject* thread, PyTypeObject* type) {
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(HostLock))) return false;
    vs::Ref lock = call_method(thread, VS_ID("allocate_lock"));
    if (!lock) return false;
    if (!Py_IS_TYPE(lock.get(), type)) return false;
    HostLock* raw = as_host_lock(lock.get());
    if (raw->locked != 0 || !raw->lock_lock) return false;
    vs::Ref taken = call_method(lock.get(), VS_ID("acquire"));
    if (!taken || raw->locked != 1) return false;
    // Held: a non-blocking attempt on the underlying lock must fail.
    if (PyThread_acquire_lock_timed(raw->lock_lock, 0, 0) != PY_LOCK_FAILURE) return false;
    vs::Ref released = call_method(lock.get(), VS_ID("release"));
    return released && raw->locked == 0;
}
bool interpreter_uses_semaphores() {
    vs::Ref info = vs::Ref::steal(PyThread_GetInfo());
    if (!info) return false;
    PyObject* lock = PyStructSequence_GetItem(info.get(), 1);
    return lock && PyUnicode_Check(lock) && PyUnicode_CompareWithASCIIString(lock, "semaphore") == 0;
}

// lock.acquire(blocking=False) on a host lock.
bool take(const State& s, HostLock* raw) {
    // `locked` is set, under the interpreter lock, only while the lock is held.
    if (raw->locked) return false;
    // This interpreter's PyThread locks are POSIX semaphores (sys.thread_info.lock == "semaphore"), so
    // a non-blocking attempt is one sem_trywait, as PyThread_acquire_lock_timed(lock, 0, 0) does it,
    // but without the monotonic-clock read that function makes first even for a zero time-out.
    if (s.semaphore_locks) {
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

// lock.release() on a host lock that is held.
void give(const State& s, HostLock* raw) {
    raw->locked = 0;
    if (s.semaphore_locks)
        sem_post(static_cast<sem_t*>(raw->lock_lock));
    else
        PyThread_release_lock(raw->lock_lock);
}
}  // namespace

bool init_lock_type(State& s) {
    vs::Ref thread = vs::Ref::steal(PyImport_ImportModule("_thread"));
    if (!thread) return false;
    vs::Ref type = attr(thread.get(), VS_ID("LockType"));
    if (!type) return false;
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_SystemError, "_thread.LockType is not a type");
        return false;
    }
    auto* lock_type = reinterpret_cast<PyTypeObject*>(type.get());
    s.host_lock_layout_checked = layout_matches(thread.get(), lock_type);
    if (PyErr_Occurred()) return false;
    s.semaphore_locks = interpreter_uses_semaphores();
    if (PyErr_Occurred()) return false;
    s.host_lock_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

int try_lock(const State& s, PyObject* lock) {
    vs::Ref taken;
    if (is_host_lock(s, lock)) {
        if (s.host_lock_layout_checked) return take(s, as_host_lock(lock)) ? 1 : 0;
        // A positional False means blocking=False for the host's lock and skips a keyword dict.
        PyObject* args[] = {lock, Py_False};
        taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 2, nullptr));
        if (!taken) return -1;
        return PyObject_IsTrue(taken.get());
    }
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* const kwnames = Py_BuildValue("(s)", "blocking");
    if (!kwnames) return -1;
    PyObject* args[] = {lock, Py_False};
    taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 1, kwnames));
    if (!taken) return -1;
    return PyObject_IsTrue(taken.get());
}

vs::Ref unlock(const State& s, PyObject* lock) {
    if (s.host_lock_layout_checked && is_host_lock(s, lock) && as_host_lock(lock)->locked) {
        give(s, as_host_lock(lock));
        return vs::Ref::borrow(Py_None);
    }
    // Also the way to the host's "release unlocked lock" error.
    return call_method(lock, VS_ID("release"));
}

vs::Ref special_method(PyObject* obj, PyObject* name) {
    if (!name) return nullptr;
    PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);
    if (!found) return nullptr;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return vs::Ref::borrow(found);
    return vs::Ref::steal(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

bool context_protocol(PyObject* cm, vs::Ref& enter, vs::Ref& exit) {
    enter = special_method(cm, VS_ID("__enter__"));
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         vs::type_name(cm));
        return false;
    }
    exit = special_method(cm, VS_ID("__exit__"));
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         vs::type_name(cm));
        return false;
    }
    return true;
}

bool LockBlock::enter(PyObject* lock) {
    lock_ = vs::Ref::borrow(lock);
    if (is_host_lock(state_, lock)) {
        // Uncontended, this is all lock.acquire() does; otherwise it waits with the GIL released.
        if (state_.host_lock_layout_checked && take(state_, as_host_lock(lock))) return true;
        return bool(call_method(lock, VS_ID("acquire")));
    }
    vs::Ref enter;
    if (!context_protocol(lock, enter, exit_)) return false;
    return bool(vs::Ref::steal(PyObject_CallNoArgs(enter.get())));
}

bool LockBlock::leave() {
    if (!exit_) return bool(unlock(state_, lock_.get()));
    PyObject* args[] = {Py_None, Py_None, Py_None};
    return bool(vs::Ref::steal(PyObject_Vectorcall(exit_.get(), args, 3, nullptr)));
}

void LockBlock::fail() {
    Pending error;
    Handling handling(error.value());
    vs::Ref released;
    if (!exit_) {
        released = unlock(state_, lock_.get());
    } else {
        PyObject* tb = error.value() ? PyException_GetTraceback(error.value()) : nullptr;
        PyObject* args[] = {error.value() ? reinterpret_cast<PyObject*>(Py_TYPE(error.value())) : Py_None,
                            error.value() ? error.value() : Py_None, tb ? tb : Py_None};
        released = vs::Ref::steal(PyObject_Vectorcall(exit_.get(), args, 3, nullptr));
        Py_XDECREF(tb);
    }
    if (released) error.restore();
}

}  // namespace pool
