/*
 * Supplies __enter__ and __exit__ for a context type as descriptor objects (Step) placed straight
 * in the type's dict. Reading one off an instance binds it in a BoundStep, and bind reuses dead
 * BoundStep objects from a per-module spare array in State instead of allocating. Calls on either
 * object go through vectorcall into run, which checks the arguments and calls the C enter or exit
 * function. Step holds the module strongly so its State pointer stays valid. The collector may
 * clear a Step's module and owner, or a BoundStep's self, and later calls then raise
 * ReferenceError.
 */
#include "context_methods.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace pool {
namespace {

// The descriptor on the class; one per method name, created only by add_step.
struct Step {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    State* state;         // of the module whose types these are
    PyObject* module;     // that module, strong: keeps `state` alive; cleared only by the collector
    PyTypeObject* owner;  // strong: a method taken off the class may outlive it
    // Interned str, null until add_step sets it after tracking, so dealloc and the other slots
    // must tolerate null.
    PyObject* name;
    EnterFn enter;  // exactly one of enter and exit is set
    ExitFn exit;
};

// A Step bound to one instance, the result of reading the method off that instance.
struct BoundStep {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Strong, released only in bound_dealloc and never by bound_clear, so it stays non-null for
    // every call, repr and dealloc.
    Step* step;
    PyObject* self;
};

// Shared by bound and unbound calls; `self` is already split off, so a `with` exit arrives as
// nargs 3, e.g. (None, None, None), and an enter as nargs 0.
PyObject* run(Step* step, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // An empty kwnames tuple counts as no keywords.
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", step->name);
        return nullptr;
    }
    // Only one of enter and exit is set, so a null enter means this is the exit step.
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

PyObject* bound_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* b = reinterpret_cast<BoundStep*>(callable);
    if (!b->self) {  // cleared by the cycle collector
        PyErr_SetString(PyExc_ReferenceError, "the context object is gone");
        return nullptr;
    }
    // PyVectorcall_NARGS strips the offset flag that callers may set in nargsf.
    return run(b->step, b->self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

int bound_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* b = reinterpret_cast<BoundStep*>(self);
    // Instances of a heap type own a reference to it, so the type is reported too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->step);
    Py_VISIT(b->self);
    return 0;
}

int bound_clear(PyObject* self) {
    // Only self is cleared: the step must survive for dealloc to reach the State and for repr to
    // print the name.
    Py_CLEAR(reinterpret_cast<BoundStep*>(self)->self);
    return 0;
}

void bound_dealloc(PyObject* self) {
    // Untracked first so a collection during teardown never visits a half-cleared object.
    PyObject_GC_UnTrack(self);
    bound_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    // The step, held until the end, holds the module whose state this is (unless the collector took
    // it apart, module and all).
    auto* held = std::exchange(reinterpret_cast<BoundStep*>(self)->step, nullptr);
    vs::Ref step = vs::Ref::steal(reinterpret_cast<PyObject*>(held));
    // A spare keeps its reference to the type.
    if (vs::compat::kReuseObjects && held->module && held->state->bound_spare_count < kSpares) {
        held->state->bound_spares[held->state->bound_spare_count++] = self;
        return;
    }
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* bound_repr(PyObject* self) {
    auto* b = reinterpret_cast<BoundStep*>(self);
    // Falls back to "?" and None once the collector has cleared owner or self.
    return PyUnicode_FromFormat("<bound method %s.%U of %R>", b->step->owner ? vs::type_name(b->step->owner) : "?",
                                b->step->name,
                                b->self ? b->self : Py_None);
}

PyObject* bind(Step* step, PyObject* self) {
    State* s = step->state;
    BoundStep* b;
    // Spares are taken last-in first-out; a spare still holds a type reference, matching what
    // PyObject_GC_New takes for a new one.
    if (s->bound_spare_count) {
        b = reinterpret_cast<BoundStep*>(s->bound_spares[--s->bound_spare_count]);  // with its type
        vs::compat::revive(reinterpret_cast<PyObject*>(b));
    } else {
        b = PyObject_GC_New(BoundStep, s->bound_step_type);
        if (!b) return nullptr;
    }
    // Set on every bind, spares included.
    b->vectorcall = vs::guarded<&bound_call>;
    b->step = reinterpret_cast<Step*>(Py_NewRef(reinterpret_cast<PyObject*>(step)));
    b->self = Py_NewRef(self);
    // Tracked only after every field is valid, since traverse reads step and self.
    PyObject_GC_Track(b);
    return reinterpret_cast<PyObject*>(b);
}

// Tells the type machinery where each object's vectorcall pointer lives, as
// Py_TPFLAGS_HAVE_VECTORCALL needs.
PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundStep, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&bound_dealloc>)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&bound_repr>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&bound_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&bound_clear>)},
    {Py_tp_members, bound_members},
    {0, nullptr},
};

// Not instantiable from Python; bind is the only constructor.
PyType_Spec bound_spec = {
    "vestry.pool._BoundContextMethod", sizeof(BoundStep), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    bound_slots,
};

// ---- the member on the class ------------------------------------------------------------------

PyObject* step_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The unbound form, e.g. Type.__exit__(obj, None, None, None): args[0] becomes self and the
    // rest go to run.
    auto* step = reinterpret_cast<Step*>(callable);
    if (!step->owner) {  // cleared by the cycle collector
        PyErr_SetString(PyExc_ReferenceError, "the context type is gone");
        return nullptr;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // nargs is checked before args[0] is read; subclass instances pass PyObject_TypeCheck.
    if (nargs < 1 || !PyObject_TypeCheck(args[0], step->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' requires a '%s' object", step->name, vs::type_name(step->owner));
        return nullptr;
    }
    return run(step, args[0], args + 1, nargs - 1, kwnames);
}

PyObject* step_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class (no instance, or None) gives the descriptor itself; access through
    // an instance gives a bound object.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return bind(reinterpret_cast<Step*>(self), obj);
}

// The name is neither visited nor cleared, so repr still works after a collection.
int step_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Step*>(self)->module);
    Py_VISIT(reinterpret_cast<Step*>(self)->owner);
    return 0;
}

int step_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Step*>(self)->module);
    Py_CLEAR(reinterpret_cast<Step*>(self)->owner);
    return 0;
}

void step_dealloc(PyObject* self) {
    auto* step = reinterpret_cast<Step*>(self);
    PyObject_GC_UnTrack(self);
    step_clear(self);
    // Released here because step_clear leaves the name alone.
    Py_XDECREF(step->name);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* step_repr(PyObject* self) {
    auto* step = reinterpret_cast<Step*>(self);
    return PyUnicode_FromFormat("<method '%U' of '%s' objects>", step->name,
                                step->owner ? vs::type_name(step->owner) : "?");
}

PyMemberDef step_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Step, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&step_dealloc>)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&step_repr>)},
    {Py_tp_descr_get, reinterpret_cast<void*>(vs::guarded<&step_get>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&step_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&step_clear>)},
    {Py_tp_members, step_members},
    {0, nullptr},
};

// Also not instantiable; add_step is the only constructor.
PyType_Spec step_spec = {
    "vestry.pool._ContextMethod", sizeof(Step), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    step_slots,
};

// Steps run in this order: fill every field (name null) before tracking, hand ownership to
// `holder` so that any early return frees the step, then store it in the dict, which takes its own
// reference.
bool add_step(PyObject* module, State* s, PyTypeObject* owner, const char* name, EnterFn enter, ExitFn exit) {
    Step* step = PyObject_GC_New(Step, s->step_type);
    if (!step) return false;
    step->vectorcall = vs::guarded<&step_call>;
    step->state = s;
    step->module = Py_NewRef(module);
    step->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(owner)));
    step->enter = enter;
    step->exit = exit;
    step->name = nullptr;
    PyObject_GC_Track(step);
    vs::Ref holder = vs::Ref::steal(reinterpret_cast<PyObject*>(step));
    step->name = PyUnicode_InternFromString(name);
    if (!step->name) return false;
    if (PyDict_SetItem(owner->tp_dict, step->name, holder.get()) < 0) return false;
    // The dict was written directly, so the type's attribute cache must be invalidated.
    PyType_Modified(owner);
    return true;
}

}  // namespace

// Both types must be in the State before add_step creates a Step or bind creates a BoundStep.
bool add_context_methods(PyObject* module, PyTypeObject* type, EnterFn enter, ExitFn exit) {
    State* s = state_of(module);
    s->step_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &step_spec, nullptr));
    if (!s->step_type) return false;
    s->bound_step_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &bound_spec, nullptr));
    if (!s->bound_step_type) return false;
    // Each step gets only its own function, which keeps run's one-of invariant.
    return add_step(module, s, type, "__enter__", enter, nullptr) && add_step(module, s, type, "__exit__", nullptr, exit);
}

}  // namespace pool
