/*
 * Lock helpers for the pool. init_lock_type stores _thread.LockType in State along with the result
 * of the compat layout check. When that check passed, try_lock, unlock and LockBlock take and
 * release locks of that type directly. Any other lock goes through its acquire and release
 * methods. If host_lock_type is unset, every lock takes the method path. LockBlock brackets a
 * critical section: enter, then either leave on success or fail with an error set. special_method
 * and context_protocol look up __enter__ and __exit__ on the type, as a with statement does.
 */
#include "locks.hpp"

#include "errors.hpp"

namespace pool {
namespace {
// The probe of an idle client is the pool's hot path; for the host's own lock it does what
// lock.acquire(blocking=False) and lock.release() do, without parsing arguments, where
// support/compat.hpp knows the lock's layout and has checked it against a live lock
// (State::host_lock_layout_checked).
bool is_host_lock(const State& s, PyObject* lock) { return s.host_lock_type && Py_IS_TYPE(lock, s.host_lock_type); }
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
    // The check may raise; that is caught just below before the type is kept.
    s.host_lock_layout_checked = vs::compat::thread_lock_layout_matches(thread.get(), lock_type);
    if (PyErr_Occurred()) return false;
    // State takes the strong reference from here.
    s.host_lock_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

// Returns 1 when taken, 0 when the lock is held elsewhere, and -1 with an error set.
int try_lock(const State& s, PyObject* lock) {
    vs::Ref taken;
    if (is_host_lock(s, lock)) {
        if (s.host_lock_layout_checked) return vs::compat::thread_lock_take(lock) ? 1 : 0;
        // A positional False means blocking=False for the host's lock and skips a keyword dict.
        PyObject* args[] = {lock, Py_False};
        taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 2, nullptr));
        if (!taken) return -1;
        return PyObject_IsTrue(taken.get());
    }
    // Other lock types get blocking as a keyword; args holds one positional argument (lock) and
    // the one keyword value.
    static PyObject* const kwnames = Py_BuildValue("(s)", "blocking");
    if (!kwnames) return -1;
    PyObject* args[] = {lock, Py_False};
    taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 1, kwnames));
    if (!taken) return -1;
    return PyObject_IsTrue(taken.get());
}

vs::Ref unlock(const State& s, PyObject* lock) {
    // The direct release applies only to a held lock, so releasing an unheld lock still reaches
    // release() and its error.
    if (s.host_lock_layout_checked && is_host_lock(s, lock) && vs::compat::thread_lock_held(lock)) {
        vs::compat::thread_lock_give(lock);
        return vs::Ref::borrow(Py_None);
    }
    // Also the way to the host's "release unlocked lock" error.
    return call_method(lock, VS_ID("release"));
}

// Looks the name up on the type and binds it with tp_descr_get (a Step yields a BoundStep). A
// missing name returns null with no error set, which callers check with PyErr_Occurred.
vs::Ref special_method(PyObject* obj, PyObject* name) {
    if (!name) return nullptr;
    PyObject* found = vs::compat::type_lookup(Py_TYPE(obj), name);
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
    // For the host lock exit_ stays null, and that is how leave and fail choose unlock over
    // __exit__.
    if (is_host_lock(state_, lock)) {
        // Uncontended, this is all lock.acquire() does; otherwise it waits with the GIL released.
        if (state_.host_lock_layout_checked && vs::compat::thread_lock_take(lock)) return true;
        return bool(call_method(lock, VS_ID("acquire")));
    }
    vs::Ref enter;
    if (!context_protocol(lock, enter, exit_)) return false;
    // The __enter__ result is discarded; only success matters.
    return bool(vs::Ref::steal(PyObject_CallNoArgs(enter.get())));
}

bool LockBlock::leave() {
    if (!exit_) return bool(unlock(state_, lock_.get()));
    // The three Nones are the arguments of a normal exit from a with block.
    PyObject* args[] = {Py_None, Py_None, Py_None};
    return bool(vs::Ref::steal(PyObject_Vectorcall(exit_.get(), args, 3, nullptr)));
}

// Called with an error set. The error becomes the handled exception, so a release failure chains
// to it as __context__. It is raised again only if the release succeeds; a true __exit__ result
// does not suppress it.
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
