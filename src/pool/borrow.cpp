#include "borrow.hpp"

#include "errors.hpp"
#include "context_methods.hpp"
#include "locks.hpp"

#include <utility>

namespace pool {
namespace {

Borrow* as_borrow(PyObject* self) { return reinterpret_cast<Borrow*>(self); }

void drop_lease(Borrow* b) {
    Py_CLEAR(b->client);
    Py_CLEAR(b->entry);
    Py_CLEAR(b->inner);
    Py_CLEAR(b->inner_exit);
}

PyObject* borrow_enter(PyObject* self) {
    Borrow* b = as_borrow(self);
    if (b->stage != Stage::Ready || !b->owner) {
        PyErr_SetString(PyExc_RuntimeError, "generator didn't yield");
        return nullptr;
    }
    b->stage = Stage::Entered;
    vs::Ref bound;
    switch (b->kind) {
        case Kind::Entry: bound = hand_out_from_entry(b, b->owner); break;
        case Kind::Manager: bound = enter_manager(b); break;
        case Kind::ManagerAsync: bound = enter_manager_async(b); break;
    }
    if (!bound) {
        b->stage = Stage::Finished;
        drop_lease(b);
        stop_iteration_to_runtime_error();
    }
    return bound.release();
}

PyObject* leave(Borrow* b, PyObject* type, PyObject* value, PyObject* tb);

// 1 when the inner context reported the exception handled, 0 when not, -1 on error.
int leave_inner(Borrow* b, PyObject* type, PyObject* value, PyObject* tb) {
    vs::Ref result;
    if (b->inner_exit) {
        PyObject* args[] = {type, value, tb};
        result = vs::Ref::steal(PyObject_Vectorcall(b->inner_exit, args, 3, nullptr));
    } else {
        result = vs::Ref::steal(leave(as_borrow(b->inner), type, value, tb));
    }
    if (!result) return -1;
    return type == Py_None ? 0 : PyObject_IsTrue(result.get());
}

// The release step, run once; Py_True only when an inner context asked to suppress the exception.
PyObject* leave(Borrow* b, PyObject* type, PyObject* value, PyObject* tb) {
    if (b->stage != Stage::Entered) Py_RETURN_FALSE;
    b->stage = Stage::Finished;
    const bool raised = type != Py_None;
    Handling handling(raised ? value : nullptr);
    int suppress = 0;
    switch (b->release) {
        case Release::Nothing: break;
        case Release::EndStream:
            if (!end_left_stream(b->client)) suppress = -1;
            break;
        case Release::CloseOverflow:
            if (!give_back_overflow(*b->state, b->entry, b->client)) suppress = -1;
            break;
        case Release::CloseOnDemand:
            if (!call_method(b->client, VS_ID("close"))) suppress = -1;
            break;
        case Release::LeaveInner: suppress = leave_inner(b, type, value, tb); break;
    }
    drop_lease(b);
    if (suppress < 0) {
        if (raised) {
            // The block's own exception coming back out of the release step is not a new error.
            Pending error;
            if (error.value() == value) Py_RETURN_FALSE;
            error.restore();
        }
        stop_iteration_to_runtime_error();
        return nullptr;
    }
    if (raised && suppress) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

PyObject* borrow_exit(PyObject* self, PyObject* type, PyObject* value, PyObject* tb) {
    return leave(as_borrow(self), type, value, tb);
}

// A context entered and then dropped without being left ends as a generator-based one does when its
// generator is collected: the release step runs with GeneratorExit, so a temporary or one-time client
// is still closed and an overflow slot is not lost for good. An error of that step cannot propagate.
void borrow_finalize(PyObject* self) {
    Borrow* b = as_borrow(self);
    if (b->stage != Stage::Entered) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    vs::Ref exit = vs::Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    vs::Ref done = exit ? vs::Ref::steal(leave(b, PyExc_GeneratorExit, exit.get(), Py_None)) : nullptr;
    if (!done) PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
}

int borrow_traverse(PyObject* self, visitproc visit, void* arg) {
    Borrow* b = as_borrow(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->module);
    Py_VISIT(b->owner);
    Py_VISIT(b->db_name);
    Py_VISIT(b->client);
    Py_VISIT(b->entry);
    Py_VISIT(b->inner);
    Py_VISIT(b->inner_exit);
    return 0;
}

int borrow_clear(PyObject* self) {
    Borrow* b = as_borrow(self);
    b->stage = Stage::Finished;  // nothing is left to release once the references are gone
    Py_CLEAR(b->module);
    Py_CLEAR(b->owner);
    Py_CLEAR(b->db_name);
    drop_lease(b);
    return 0;
}

void borrow_dealloc(PyObject* self) {
    if (as_borrow(self)->stage == Stage::Entered && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    State* s = as_borrow(self)->state;
    // Held to the end: while the object has its module, so does `s` its memory. The collector may
    // have cleared it already, when it takes the module apart with its objects.
    vs::Ref module = vs::Ref::steal(std::exchange(as_borrow(self)->module, nullptr));
    borrow_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    // A finalized object keeps that mark, which would skip the finalizer of its next life. A spare
    // keeps its reference to the type.
    if (vs::compat::kReuseObjects && module && s->borrow_spare_count < kSpares && !PyObject_GC_IsFinalized(self)) {
        s->borrow_spares[s->borrow_spare_count++] = as_borrow(self);
        return;
    }
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot borrow_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&borrow_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&borrow_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&borrow_clear>)},
    {Py_tp_finalize, reinterpret_cast<void*>(vs::guarded<&borrow_finalize>)},
    {0, nullptr},
};

PyType_Spec borrow_spec = {
    "vestry.pool._ClientContext", sizeof(Borrow), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, borrow_slots,
};

}  // namespace

bool init_borrow_type(PyObject* module) {
    State* s = state_of(module);
    s->borrow_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &borrow_spec, nullptr));
    if (!s->borrow_type || !add_context_methods(module, s->borrow_type, borrow_enter, borrow_exit)) return false;
    return true;
}

vs::Ref new_borrow(Kind kind, vs::Function* f, PyObject* owner, PyObject* db_name) {
    State* s = vs::state_of<State>(f);
    if (!s || !s->borrow_type) return vs::Ref::steal(gone());
    Borrow* b;
    if (s->borrow_spare_count) {
        b = s->borrow_spares[--s->borrow_spare_count];  // with its reference to the type
        vs::compat::revive(reinterpret_cast<PyObject*>(b));
    } else {
        b = PyObject_GC_New(Borrow, s->borrow_type);
        if (!b) return nullptr;
    }
    b->state = s;
    b->kind = kind;
    b->stage = Stage::Ready;
    b->release = Release::Nothing;
    b->module = Py_NewRef(f->module);
    b->owner = Py_NewRef(owner);
    b->db_name = Py_XNewRef(db_name);
    b->client = b->entry = b->inner = b->inner_exit = nullptr;
    PyObject_GC_Track(b);
    return vs::Ref::steal(reinterpret_cast<PyObject*>(b));
}

vs::Ref lend(Borrow* b, vs::Ref client) {
    b->client = Py_NewRef(client.get());
    b->release = Release::EndStream;
    return client;
}

bool end_left_stream(PyObject* client) {
    PyObject* end;
    const int found = vs::compat::optional_attr(reinterpret_cast<PyObject*>(Py_TYPE(client)), VS_ID("_end_stream"), &end);
    if (found <= 0) return found == 0;
    Py_DECREF(end);
    return static_cast<bool>(call_method(client, VS_ID("_end_stream")));
}

vs::Ref enter_inner(Borrow* b, PyObject* cm) {
    if (Py_IS_TYPE(cm, b->state->borrow_type)) {
        vs::Ref bound = vs::Ref::steal(borrow_enter(cm));
        if (bound) {
            b->inner = Py_NewRef(cm);
            b->release = Release::LeaveInner;
        }
        return bound;
    }
    vs::Ref enter, exit;
    if (!context_protocol(cm, enter, exit)) return nullptr;
    vs::Ref bound = vs::Ref::steal(PyObject_CallNoArgs(enter.get()));
    if (bound) {
        b->inner = Py_NewRef(cm);
        b->inner_exit = exit.release();
        b->release = Release::LeaveInner;
    }
    return bound;
}

void abandon_inner(Borrow* b) {
    Pending error;
    PyObject* value = error.value();
    PyObject* tb = value ? PyException_GetTraceback(value) : nullptr;
    int handled;
    {
        Handling handling(value);
        handled = leave_inner(b, value ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : Py_None, value ? value : Py_None,
                              tb ? tb : Py_None);
    }
    Py_XDECREF(tb);
    b->release = Release::Nothing;
    drop_lease(b);
    if (handled < 0) {
        Pending inner_error;
        if (inner_error.value() != value) {
            inner_error.restore();
            return;
        }
    }
    if (handled > 0) {
        // The inner context swallowed the error, so the hand-out ends without a value.
        PyErr_SetString(PyExc_RuntimeError, "generator didn't yield");
        return;
    }
    error.restore();
}

}  // namespace pool
