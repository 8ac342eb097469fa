#include "context_methods.hpp"
#include <cstddef>

namespace pool {
namespace {

struct Step {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyTypeObject* owner;
    PyObject* name;
    EnterFn enter;  // exactly one of enter and exit is set
    ExitFn exit;
};

struct BoundStep {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Step* step;
    PyObject* self;
};

PyTypeObject* step_type();
PyTypeObject* bound_step_type();

PyObject* run(Step* step, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", step->name);
        return nullptr;
    }
    if (step->enter) {
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes no arguments (%zd given)", step->name, nargs);
            return nullptr;
        }
        return step->enter(self);
    }
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "%U expected 3 arguments, got %zd", step->name, nargs);
        return nullptr;
    }
    return step->exit(self, args[0], args[1], args[2]);
}

// ---- the bound object ---------------------------------------------------------------------------

constexpr int kSpares = 16;
BoundStep* spares[kSpares];
int spare_count = 0;

PyObject* bound_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* b = reinterpret_cast<BoundStep*>(callable);
    if (!b->self) {  // cleared by the cycle collector
        PyErr_SetString(PyExc_ReferenceError, "the context object is gone");
        return nullptr;
    }
    return run(b->step, b->self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

int bound_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* b = reinterpret_cast<BoundStep*>(self);
    Py_VISIT(b->self);
    return 0;
}

int bound_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<BoundStep*>(self)->self);
    return 0;
}

void bound_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    bound_clear(self);
    Py_CLEAR(reinterpret_cast<BoundStep*>(self)->step);
    if (spare_count < kSpares) {
        spares[spare_count++] = reinterpret_cast<BoundStep*>(self);
        return;
    }
    PyObject_GC_Del(self);
}

PyObject* bound_repr(PyObject* self) {
    auto* b = reinterpret_cast<BoundStep*>(self);
    return PyUnicode_FromFormat("<bound method %s.%U of %R>", _PyType_Name(b->step->owner), b->step->name,
                                b->self ? b->self : Py_None);
}

PyObject* bind(Step* step, PyObject* self) {
    BoundStep* b;
    if (spare_count) {
        b = spares[--spare_count];
        _Py_NewReference(reinterpret_cast<PyObject*>(b));
    } else {
        b = PyObject_GC_New(BoundStep, bound_step_type());
        if (!b) return nullptr;
    }
    b->vectorcall = vs::guarded<&bound_call>;
    b->step = reinterpret_cast<Step*>(Py_NewRef(reinterpret_cast<PyObject*>(step)));
    b->self = Py_NewRef(self);
    PyObject_GC_Track(b);
    return reinterpret_cast<PyObject*>(b);
}

PyTypeObject* bound_step_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "vestry.pool._BoundContextMethod";
        t.tp_basicsize = sizeof(BoundStep);
        t.tp_dealloc = vs::guarded<&bound_dealloc>;
        t.tp_vectorcall_offset = offsetof(BoundStep, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = vs::guarded<&bound_repr>;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_traverse = vs::guarded<&bound_traverse>;
        t.tp_clear = vs::guarded<&bound_clear>;
        return t;
    }();
    return &type;
}

// ---- the member on the class ------------------------------------------------------------------

PyObject* step_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* step = reinterpret_cast<Step*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || !PyObject_TypeCheck(args[0], step->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' requires a '%s' object", step->name, _PyType_Name(step->owner));
        return nullptr;
    }
    return run(step, args[0], args + 1, nargs - 1, kwnames);
}

PyObject* step_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return bind(reinterpret_cast<Step*>(self), obj);
}

void step_dealloc(PyObject* self) {
    auto* step = reinterpret_cast<Step*>(self);
    Py_XDECREF(step->name);
    PyObject_Free(self);
}

PyObject* step_repr(PyObject* self) {
    auto* step = reinterpret_cast<Step*>(self);
    return PyUnicode_FromFormat("<method '%U' of '%s' objects>", step->name, _PyType_Name(step->owner));
}

PyTypeObject* step_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "vestry.pool._ContextMethod";
        t.tp_basicsize = sizeof(Step);
        t.tp_dealloc = vs::guarded<&step_dealloc>;
        t.tp_vectorcall_offset = offsetof(Step, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = vs::guarded<&step_repr>;
        t.tp_descr_get = vs::guarded<&step_get>;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
        return t;
    }();
    return &type;
}

bool add_step(PyTypeObject* owner, const char* name, EnterFn enter, ExitFn exit) {
    Step* step = PyObject_New(Step, step_type());
    if (!step) return false;
    vs::Ref holder = vs::Ref::steal(reinterpret_cast<PyObject*>(step));
    step->vectorcall = vs::guarded<&step_call>;
    step->owner = owner;  // the type is static and outlives its members
    step->enter = enter;
    step->exit = exit;
    step->name = PyUnicode_InternFromString(name);
    if (!step->name) return false;
    if (PyDict_SetItem(owner->tp_dict, step->name, holder.get()) < 0) return false;
    PyType_Modified(owner);
    return true;
}

}  // namespace

bool add_context_methods(PyTypeObject* type, EnterFn enter, ExitFn exit) {
    for (PyTypeObject* t : {step_type(), bound_step_type()})
        if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) return false;
    return add_step(type, "__enter__", enter, nullptr) && add_step(type, "__exit__", nullptr, exit);
}

}  // namespace pool
