/*
 * Defines a garbage-collected heap type whose instances bundle a callable with a positional tuple
 * and a keyword dict, and call it when the instance is invoked with no arguments.
 * ready_worker_call_type must run first, because it stores the type in module state.
 * make_worker_call then allocates instances of that type. Calls reach worker_call_vectorcall
 * through each instance's vectorcall pointer, and tp_call forwards to PyVectorcall_Call so that
 * callers not using vectorcall arrive at the same function.
 */
#include "worker_call.hpp"

#include "state.hpp"

#include <structmember.h>

#include <cstddef>

namespace tandem {
namespace {

// vectorcall must be set before the object is ever called. func, args and kwargs are owned
// references that clear releases.
struct WorkerCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* args;
    PyObject* kwargs;
};

inline WorkerCall* as_call(PyObject* obj) { return reinterpret_cast<WorkerCall*>(obj); }

PyObject* worker_call_vectorcall(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    WorkerCall* w = as_call(self);
    // Counts positional and keyword arguments together; for example, two positional and one
    // keyword argument give 3, which raises TypeError.
    Py_ssize_t given = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", Py_TYPE(self)->tp_name, given);
        return nullptr;
    }
    PyObject* result;
    // When kwargs is empty the copy is skipped and nullptr is passed, which PyObject_Call treats
    // as no keywords.
    if (PyDict_GET_SIZE(w->kwargs)) {
        // A callee may keep or change the dict it is given; the caller's kwargs stay its own.
        vs::Ref copy = vs::Ref::steal(PyDict_Copy(w->kwargs));
        if (!copy) return nullptr;
        result = PyObject_Call(w->func, w->args, copy.get());
    } else {
        result = PyObject_Call(w->func, w->args, nullptr);
    }
    // An asyncio Future refuses StopIteration as its exception: the awaiting task would never wake.
    // It travels as the cause of a RuntimeError instead, as PEP 479 does for generators.
    if (!result && PyErr_ExceptionMatches(PyExc_StopIteration))
        vs::compat::raise_from_pending(PyExc_RuntimeError, "%R raised StopIteration", w->func);
    return result;
}

int worker_call_traverse(PyObject* self, visitproc visit, void* arg) {
    WorkerCall* w = as_call(self);
    // Instances of a heap type visit their type so that cycles running through the type can be
    // found.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(w->func);
    Py_VISIT(w->args);
    Py_VISIT(w->kwargs);
    return 0;
}

int worker_call_clear(PyObject* self) {
    WorkerCall* w = as_call(self);
    Py_CLEAR(w->func);
    Py_CLEAR(w->args);
    Py_CLEAR(w->kwargs);
    return 0;
}

void worker_call_dealloc(PyObject* self) {
    // Untracking before clearing keeps the collector from reaching a half-cleared object.
    PyObject_GC_UnTrack(self);
    worker_call_clear(self);
    // The type is read before the free, because self is invalid after PyObject_GC_Del.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* worker_call_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s calling %R>", Py_TYPE(self)->tp_name, as_call(self)->func);
}

PyMemberDef worker_call_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(WorkerCall, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot worker_call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&worker_call_dealloc>)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&worker_call_repr>)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&worker_call_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&worker_call_clear>)},
    {Py_tp_members, worker_call_members},
    {0, nullptr},
};

PyType_Spec worker_call_spec = {
    "vestry.tandem.worker_call", sizeof(WorkerCall), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    worker_call_slots,
};

}  // namespace

bool ready_worker_call_type(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &worker_call_spec, nullptr);
    // The result is stored even when it is null, so on failure the slot is null and false is
    // returned with the exception set.
    state_of(module)->worker_call_type = reinterpret_cast<PyTypeObject*>(type);
    return type != nullptr;
}

PyObject* make_worker_call(PyObject* module, PyObject* func, PyObject* args, PyObject* kwargs) {
    WorkerCall* w = PyObject_GC_New(WorkerCall, state_of(module)->worker_call_type);
    if (!w) return nullptr;
    w->vectorcall = vs::guarded<&worker_call_vectorcall>;
    w->func = Py_NewRef(func);
    w->args = Py_NewRef(args);
    w->kwargs = Py_NewRef(kwargs);
    // Tracking starts only after every field holds a reference, so traverse never reads an unset
    // pointer.
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

}  // namespace tandem
