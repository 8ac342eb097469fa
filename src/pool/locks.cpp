#include "locks.hpp"

#include "errors.hpp"

namespace pool {
namespace {
PyTypeObject* host_lock_type = nullptr;

bool is_host_lock(PyObject* lock) { return host_lock_type && Py_IS_TYPE(lock, host_lock_type); }
}  // namespace

bool init_lock_type() {
    vs::Ref thread = vs::Ref::steal(PyImport_ImportModule("_thread"));
    if (!thread) return false;
    vs::Ref type = attr(thread.get(), VS_ID("LockType"));
    if (!type) return false;
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_SystemError, "_thread.LockType is not a type");
        return false;
    }
    host_lock_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

int try_lock(PyObject* lock) {
    vs::Ref taken;
    if (is_host_lock(lock)) {
        // For the host's lock a positional False means blocking=False and skips building a
        // keyword dict on every probe.
        PyObject* args[] = {lock, Py_False};
        taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 2, nullptr));
        if (!taken) return -1;
        return taken.get() == Py_True ? 1 : PyObject_IsTrue(taken.get());
    }
    static PyObject* const kwnames = Py_BuildValue("(s)", "blocking");
    if (!kwnames) return -1;
    PyObject* args[] = {lock, Py_False};
    taken = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("acquire"), args, 1, kwnames));
    if (!taken) return -1;
    return PyObject_IsTrue(taken.get());
}

vs::Ref unlock(PyObject* lock) { return call_method(lock, VS_ID("release")); }

vs::Ref special_method(PyObject* obj, PyObject* name) {
    if (!name) return nullptr;
    PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);
    if (!found) return nullptr;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return vs::Ref::borrow(found);
    return vs::Ref::steal(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

bool LockBlock::enter(PyObject* lock) {
    lock_ = vs::Ref::borrow(lock);
    if (is_host_lock(lock)) return bool(call_method(lock, VS_ID("acquire")));
    vs::Ref enter = special_method(lock, VS_ID("__enter__"));
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         vs::type_name(lock));
        return false;
    }
    exit_ = special_method(lock, VS_ID("__exit__"));
    if (!exit_) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         vs::type_name(lock));
        return false;
    }
    return bool(vs::Ref::steal(PyObject_CallNoArgs(enter.get())));
}

bool LockBlock::leave() {
    if (!exit_) return bool(unlock(lock_.get()));
    PyObject* args[] = {Py_None, Py_None, Py_None};
    return bool(vs::Ref::steal(PyObject_Vectorcall(exit_.get(), args, 3, nullptr)));
}

void LockBlock::fail() {
    Pending error;
    Handling handling(error.value());
    vs::Ref released;
    if (!exit_) {
        released = unlock(lock_.get());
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
