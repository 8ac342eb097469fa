#include "worker_call.hpp"

#include <cstddef>

namespace tandem {
namespace {

struct WorkerCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* args;
    PyObject* kwargs;
};

PyTypeObject worker_call_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

inline WorkerCall* as_call(PyObject* obj) { return reinterpret_cast<WorkerCall*>(obj); }

PyObject* worker_call_vectorcall(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    WorkerCall* w = as_call(self);
    Py_ssize_t given = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", Py_TYPE(self)->tp_name, given);
        return nullptr;
    }
    PyObject* result;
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
        _PyErr_FormatFromCause(PyExc_RuntimeError, "%R raised StopIteration", w->func);
    return result;
}

int worker_call_traverse(PyObject* self, visitproc visit, void* arg) {
    WorkerCall* w = as_call(self);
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
    PyObject_GC_UnTrack(self);
    worker_call_clear(self);
    PyObject_GC_Del(self);
}

PyObject* worker_call_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s calling %R>", Py_TYPE(self)->tp_name, as_call(self)->func);
}

}  // namespace

bool ready_worker_call_type() {
    PyTypeObject& t = worker_call_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.tp_name = "vestry.tandem.worker_call";
    t.tp_basicsize = sizeof(WorkerCall);
    t.tp_dealloc = vs::guarded<&worker_call_dealloc>;
    t.tp_vectorcall_offset = offsetof(WorkerCall, vectorcall);
    t.tp_repr = vs::guarded<&worker_call_repr>;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = vs::guarded<&worker_call_traverse>;
    t.tp_clear = vs::guarded<&worker_call_clear>;
    return PyType_Ready(&t) == 0;
}

PyObject* make_worker_call(PyObject* func, PyObject* args, PyObject* kwargs) {
    WorkerCall* w = PyObject_GC_New(WorkerCall, &worker_call_type);
    if (!w) return nullptr;
    w->vectorcall = vs::guarded<&worker_call_vectorcall>;
    w->func = Py_NewRef(func);
    w->args = Py_NewRef(args);
    w->kwargs = Py_NewRef(kwargs);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

}  // namespace tandem
