/*
 * Runs coroutine objects whose body is two C++ callbacks: `start` makes an awaitable, the object
 * delegates to that awaitable's iterator exactly as `await` does, and `finish` turns the awaited
 * result into the return value. send, __next__, throw, close, the am_send slot and finalisation
 * all move the shared `state` field through created, running, suspended and done. `awaiting` holds
 * the delegated iterator only between the first send and the end of the body. The type is built
 * once per module object by ready_coroutine_type and kept in the module state, so make_coroutine
 * works only after that call.
 */
#include "coroutine.hpp"

#include "state.hpp"

#include <structmember.h>

#include <cstddef>

namespace tandem {
namespace {

using vs::Ref;

// The life of a coroutine frame, as CPython's own coroutines go through it.
enum State : unsigned char { kCreated, kSuspended, kRunning, kDone };

// Another coroutine of this module's type (`self` is one): awaited without going through __await__.
inline bool is_ours(PyObject* obj, PyObject* self) { return Py_IS_TYPE(obj, Py_TYPE(self)); }

// Valid only for objects of this module's coroutine type: callers pass `self` of a slot or method,
// or an object that is_ours has already checked.
inline Coroutine* as_coro(PyObject* obj) { return reinterpret_cast<Coroutine*>(obj); }

// ---- what `await x` does to find the iterator it delegates to ------------------------------------

// A generator decorated with types.coroutine is awaited as it is.
bool is_iterable_coroutine(PyObject* obj) {
    // Only exact generators qualify. If reading gi_code fails, the error is cleared and the object
    // counts as an ordinary iterable.
    if (!PyGen_CheckExact(obj)) return false;
    Ref code = Ref::steal(PyObject_GetAttrString(obj, "gi_code"));
    if (!code) {
        PyErr_Clear();
        return false;
    }
    return PyCode_Check(code.get()) &&
           (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE);
}

// Returns a new reference to the iterator that `await obj` would drive. This module's coroutines,
// native coroutines and types.coroutine generators are their own iterators. Anything else needs
// am_await, and its result must be a non-coroutine iterator; an asyncio Future, for example, takes
// that branch. nullptr comes with an exception set.
Ref awaitable_iter(PyObject* obj, PyObject* self) {
    if (is_ours(obj, self)) return Ref::borrow(obj);
    if (PyCoro_CheckExact(obj) || is_iterable_coroutine(obj)) {
        if (PyCoro_CheckExact(obj)) {
            // A native coroutine that is suspended inside another await has a non-None cr_await.
            // It is refused with the same error `await` itself gives.
            Ref awaited = Ref::steal(PyObject_GetAttrString(obj, "cr_await"));
            if (!awaited) return nullptr;
            if (awaited.get() != Py_None) {
                PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
                return nullptr;
            }
        }
        return Ref::borrow(obj);
    }
    PyTypeObject* type = Py_TYPE(obj);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    Ref iter = Ref::steal(getter(obj));
    if (!iter) return nullptr;
    // An __await__ that hands back a coroutine is rejected as CPython rejects it.
    if (PyCoro_CheckExact(iter.get()) || is_iterable_coroutine(iter.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(iter.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iter.get())->tp_name);
        return nullptr;
    }
    return iter;
}

// ---- ending -----------------------------------------------------------------------------------

// A finished frame lets go of its arguments at once, not when the coroutine object goes.
void end(Coroutine* c) {
    // `state` becomes kDone before any reference is dropped. A send, throw or close reached from a
    // destructor run by these decrefs then sees a finished coroutine.
    c->state = kDone;
    Py_CLEAR(c->awaiting);
    for (PyObject*& local : c->locals) Py_CLEAR(local);
}

// The body ended with the exception that is set. As in every coroutine, a StopIteration may not
// leave it: it would read as a return to whoever drives the coroutine.
PySendResult fail(Coroutine* c) {
    // Always leaves the coroutine done. The pending exception stays set for the caller, and a
    // StopIteration is chained into a RuntimeError.
    end(c);
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        vs::compat::raise_from_pending(PyExc_RuntimeError, "coroutine raised StopIteration");
    return PYGEN_ERROR;
}

// Continues the body after the awaited iterator answered with `status` and `value` (owned).
PySendResult settle(Coroutine* c, PySendResult status, PyObject* value, PyObject** result) {
    // `value` is handed on, not copied. On PYGEN_NEXT the yielded value goes to the caller and the
    // iterator is kept for the next resume. On a return, `finish` sees the awaited value borrowed,
    // and the value is released afterwards. For example, an awaited future whose result is 42
    // gives finish(c, 42), and finish's result becomes the PYGEN_RETURN value.
    if (status == PYGEN_NEXT) {
        c->state = kSuspended;
        *result = value;
        return PYGEN_NEXT;
    }
    // The iterator is dropped before `finish` runs, so cr_await already reads None while the body
    // finishes.
    Py_CLEAR(c->awaiting);
    if (status == PYGEN_ERROR) return fail(c);
    Ref awaited = Ref::steal(value);
    PyObject* returned = c->body->finish(c, awaited.get());
    if (!returned) return fail(c);
    end(c);
    *result = returned;
    return PYGEN_RETURN;
}

// Reached only in the running and done states. Running means a re-entrant call and raises
// ValueError; done means the coroutine cannot be driven again.
PySendResult refuse_state(Coroutine* c) {
    if (c->state == kRunning)
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    else
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
}

// ---- send ---------------------------------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    // The first send must carry None. A refused non-None value leaves the state at kCreated, so
    // the coroutine can still be started. `start` runs with the state at kRunning, so a re-entrant
    // send from inside it is refused. Later resumes pass `arg` straight to the awaited iterator.
    Coroutine* c = as_coro(self);
    *result = nullptr;
    if (c->state == kCreated) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->state = kRunning;
        Ref awaitable = Ref::steal(c->body->start(c));
        // A failing start, or an object that cannot be awaited, ends the coroutine; any later send
        // reports it as already awaited.
        if (!awaitable) return fail(c);
        Ref iter = awaitable_iter(awaitable.get(), self);
        if (!iter) return fail(c);
        c->awaiting = iter.release();
    } else if (c->state == kSuspended) {
        c->state = kRunning;
    } else {
        return refuse_state(c);
    }
    PyObject* value = nullptr;
    // `awaiting` is non-null here in both branches, because settle keeps it only while returning
    // kSuspended.
    PySendResult status = PyIter_Send(c->awaiting, arg, &value);
    return settle(c, status, value, result);
}

// send(), throw() and __next__ report a return as StopIteration carrying the value.
PyObject* as_method_result(PySendResult status, PyObject* result) {
    // Yielded values and errors pass through unchanged. A return becomes nullptr with
    // StopIteration set, and the method releases its own reference to the result. For example, a
    // body returning 5 makes send() raise StopIteration carrying 5.
    if (status != PYGEN_RETURN) return result;
    if (result == Py_None)
        PyErr_SetNone(PyExc_StopIteration);
    else
        vs::compat::set_stop_iteration_value(result);
    Py_DECREF(result);
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* result = nullptr;
    PySendResult status = coro_am_send(self, arg, &result);
    return as_method_result(status, result);
}

// A NULL from tp_iternext with no exception set already means exhaustion, so a None return skips
// building a StopIteration.
PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult status = coro_am_send(self, Py_None, &result);
    if (status == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // exhausted, no value: StopIteration without an instance
    }
    return as_method_result(status, result);
}

// ---- close --------------------------------------------------------------------------------------

PyObject* coro_close(PyObject* self, PyObject* = nullptr);

// Closes the awaited iterator the way a suspended generator closes the one it delegates to: an
// iterator without close() is left alone. 0, or -1 with an exception set.
int close_awaited(PyObject* iter, PyObject* self) {
    // This module's own coroutines are closed directly through coro_close. If looking up `close`
    // fails, the lookup error is reported as unraisable and closing goes on as if nothing were
    // there. An error raised by close() itself is returned as -1.
    Ref closed;
    if (is_ours(iter, self)) {
        closed = Ref::steal(coro_close(iter));
    } else {
        PyObject* close = nullptr;
        if (vs::compat::optional_attr(iter, VS_ID("close"), &close) < 0) {
            PyErr_WriteUnraisable(iter);
            return 0;
        }
        if (!close) return 0;
        closed = Ref::steal(PyObject_CallNoArgs(close));
        Py_DECREF(close);
    }
    return closed ? 0 : -1;
}

// A created coroutine is closed without running `start`. Because end sets kDone, the finaliser
// later neither warns nor closes again. Closing a done coroutine only clears fields that are
// already null.
PyObject* coro_close(PyObject* self, PyObject*) {
    Coroutine* c = as_coro(self);
    switch (c->state) {
        case kRunning:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case kSuspended: {
            // While the awaited iterator is being closed, the state is kRunning, so a re-entrant
            // send, throw or close is refused.
            c->state = kRunning;
            if (close_awaited(c->awaiting, reinterpret_cast<PyObject*>(c)) < 0) {
                // The exception from closing the awaited iterator ends the coroutine and
                // propagates out of close(), converted if it is a StopIteration.
                fail(c);
                return nullptr;
            }
            break;
        }
        default:
            break;
    }
    // GeneratorExit raised at the suspension point (or before the first line) ends the body, which
    // handles nothing: close() is then silent.
    end(c);
    Py_RETURN_NONE;
}

// ---- throw --------------------------------------------------------------------------------------

// Sets the exception that throw(typ[, val[, tb]]) raises, checked and normalised as CPython does.
bool set_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    // New references are taken to all three arguments first, because PyErr_NormalizeException may
    // replace them and PyErr_Restore steals them. For example, throw(ValueError) is normalised to
    // a fresh instance. throw(ValueError("x")) makes the type ValueError, the instance the value,
    // and the instance's own traceback the traceback when none is given.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            goto failed;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(val)));
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        goto failed;
    }
    PyErr_Restore(typ, val, tb);
    return true;
failed:
    Py_DECREF(typ);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    return false;
}

PySendResult throw_into(Coroutine* c, PyObject* const* args, Py_ssize_t nargs, PyObject** result);

// Forwards throw() to the awaited iterator, as a suspended `await` does, and continues with its answer:
// a value it yields, a value it returns, or an error that ends the body.
PySendResult forward_throw(Coroutine* c, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    // Entered with the state at kRunning. When the awaited iterator is never touched (the lookup
    // of `throw` fails, or the arguments are invalid), the state goes back to kSuspended and the
    // coroutine stays resumable.
    PyObject* iter = c->awaiting;
    PyObject* value = nullptr;
    if (is_ours(iter, reinterpret_cast<PyObject*>(c))) {
        PySendResult status = throw_into(as_coro(iter), args, nargs, &value);
        return settle(c, status, value, result);
    }
    PyObject* method = nullptr;
    // Used as three-way: below 0 is a lookup error, 0 means there is no `throw` attribute, and
    // otherwise `method` holds a new reference.
    int found = vs::compat::optional_attr(iter, VS_ID("throw"), &method);
    if (found < 0) {
        c->state = kSuspended;
        return PYGEN_ERROR;
    }
    if (found == 0) {
        // Nothing to forward to: the exception is raised at the suspension point.
        if (!set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr)) {
            c->state = kSuspended;
            return PYGEN_ERROR;
        }
        // The body handles no exception, so the thrown one ends it, just as an unhandled raise at
        // the `await` would.
        return fail(c);
    }
    value = PyObject_Vectorcall(method, args, nargs, nullptr);
    Py_DECREF(method);
    // A value from throw() is something the iterator yielded, so the coroutine suspends again. A
    // StopIteration means the iterator returned, and its value goes on to `finish`.
    if (value) return settle(c, PYGEN_NEXT, value, result);
    // If fetching the StopIteration value fails, the path falls through to the error case with
    // whatever exception is now set.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) && vs::compat::fetch_stop_iteration_value(&value) == 0)
        return settle(c, PYGEN_RETURN, value, result);
    return settle(c, PYGEN_ERROR, nullptr, result);
}

// Unpacks throw(typ[, val[, tb]]) and acts on the state. In the suspended state, GeneratorExit
// first closes the awaited iterator and then raises GeneratorExit out of the body. Any other
// exception is offered to the awaited iterator. Before the first send, the exception is raised as
// if at the body's first line. A finished coroutine sets the thrown exception and then reports
// that it cannot be reused.
PySendResult throw_into(Coroutine* c, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    *result = nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    switch (c->state) {
        case kRunning:
            return refuse_state(c);
        case kSuspended:
            c->state = kRunning;
            // PyErr_GivenExceptionMatches accepts a class or an instance, so throw(GeneratorExit)
            // and throw(GeneratorExit()) both take the close path.
            if (!PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) return forward_throw(c, args, nargs, result);
            // As a generator does: close what we delegate to, then GeneratorExit ends the body.
            if (close_awaited(c->awaiting, reinterpret_cast<PyObject*>(c)) < 0) return fail(c);
            if (!set_thrown(typ, val, tb)) {
                c->state = kSuspended;
                return PYGEN_ERROR;
            }
            return fail(c);
        case kCreated:
            // Raised before the first line of the body.
            if (!set_thrown(typ, val, tb)) return PYGEN_ERROR;
            // Depending on vs::compat::kThrowBeforeStartEntersBody, the exception either goes
            // through fail, where a StopIteration is converted, or simply ends the coroutine.
            if (vs::compat::kThrowBeforeStartEntersBody) return fail(c);
            end(c);
            return PYGEN_ERROR;
        default:
            if (!set_thrown(typ, val, tb)) return PYGEN_ERROR;
            return refuse_state(c);
    }
}

// The argument count is checked here because METH_FASTCALL does no checking. For example, zero
// arguments give "throw expected at least 1 argument, got 0", and four give "throw expected at
// most 3 arguments, got 4".
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s %d argument%s, got %zd", nargs < 1 ? "at least" : "at most",
                     nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult status = throw_into(as_coro(self), args, nargs, &result);
    return as_method_result(status, result);
}

// ---- the type -----------------------------------------------------------------------------------

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// The type is visited because instances of a heap type own a reference to it. `body` and `detail`
// point to C++ data, not Python objects, so they are not visited.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Coroutine* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->function);
    Py_VISIT(c->awaiting);
    for (PyObject* local : c->locals) Py_VISIT(local);
    return 0;
}

// Breaks cycles by dropping every held reference but leaves `state` as it is. A cleared `function`
// later makes names read None and suppresses the never-awaited warning.
int coro_clear(PyObject* self) {
    Coroutine* c = as_coro(self);
    Py_CLEAR(c->awaiting);
    for (PyObject*& local : c->locals) Py_CLEAR(local);
    Py_CLEAR(c->function);
    return 0;
}

// As with CPython's coroutines: one never awaited warns, one dropped while suspended is closed so
// that what it awaits is closed too.
void coro_finalize(PyObject* self) {
    // Running and finished coroutines need nothing. The pending exception is saved and restored
    // because finalisation may happen while one is set. A failing warning or close is reported as
    // unraisable, not raised.
    Coroutine* c = as_coro(self);
    if (c->state != kCreated && c->state != kSuspended) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (c->state == kCreated) {
        PyObject* qualname = c->function ? reinterpret_cast<vs::Function*>(c->function)->qualname : nullptr;
        if (qualname && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", qualname) < 0)
            PyErr_WriteUnraisable(self);
        end(c);
    } else {
        Ref closed = Ref::steal(coro_close(self));
        if (!closed) PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, tb);
}

void coro_dealloc(PyObject* self) {
    // A negative result means the finaliser resurrected the object, so its memory must stay.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (as_coro(self)->weakrefs) PyObject_ClearWeakRefs(self);
    coro_clear(self);
    // The type is read before the object's memory is freed and released only afterwards.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* coro_repr(PyObject* self) {
    Coroutine* c = as_coro(self);
    PyObject* qualname = c->function ? reinterpret_cast<vs::Function*>(c->function)->qualname : nullptr;
    if (!qualname) return PyUnicode_FromFormat("<coroutine object at %p>", self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    Coroutine* c = as_coro(self);
    return Py_NewRef(c->function ? reinterpret_cast<vs::Function*>(c->function)->name : Py_None);
}

PyObject* get_qualname(PyObject* self, void*) {
    Coroutine* c = as_coro(self);
    return Py_NewRef(c->function ? reinterpret_cast<vs::Function*>(c->function)->qualname : Py_None);
}

PyObject* get_awaiting(PyObject* self, void*) {
    Coroutine* c = as_coro(self);
    return Py_NewRef(c->awaiting ? c->awaiting : Py_None);
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == kRunning); }

// There is no Python frame behind these coroutines, so cr_frame is always None.
PyObject* get_frame(PyObject*, void*) { Py_RETURN_NONE; }

// __name__ and __qualname__ come from the function that made the coroutine, and read None once
// `function` has been cleared.
PyGetSetDef coro_getset[] = {
    {"__name__", vs::guarded<&get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", vs::guarded<&get_qualname>, nullptr, nullptr, nullptr},
    {"cr_await", vs::guarded<&get_awaiting>, nullptr, nullptr, nullptr},
    {"cr_running", vs::guarded<&get_running>, nullptr, nullptr, nullptr},
    {"cr_frame", vs::guarded<&get_frame>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", vs::guarded<&coro_send>, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vs::guarded<&coro_throw>)), METH_FASTCALL, nullptr},
    {"close", vs::guarded<&coro_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The __weaklistoffset__ member tells the spec-built type where the weak reference list lives,
// which makes instances weak-referenceable.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Coroutine, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&coro_dealloc>)},
    {Py_am_await, reinterpret_cast<void*>(vs::guarded<&coro_await>)},
    {Py_am_send, reinterpret_cast<void*>(vs::guarded<&coro_am_send>)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&coro_repr>)},
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&coro_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&coro_clear>)},
    {Py_tp_iternext, reinterpret_cast<void*>(vs::guarded<&coro_iternext>)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_finalize, reinterpret_cast<void*>(vs::guarded<&coro_finalize>)},
    {0, nullptr},
};

// Instances come only from make_coroutine, because the type disallows instantiation from Python.
// It takes part in GC because the awaited iterator and the locals can refer back to the coroutine.
PyType_Spec coro_spec = {
    "vestry.tandem.coroutine", sizeof(Coroutine), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots,
};

}  // namespace

// The result is stored even when it is null, so the state never keeps an earlier type. A false
// return carries the error from PyType_FromModuleAndSpec.
bool ready_coroutine_type(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &coro_spec, nullptr);
    state_of(module)->coroutine_type = reinterpret_cast<PyTypeObject*>(type);
    return type != nullptr;
}

// `function->module` is needed to find the coroutine type in the module state. `locals` must have
// at most kMaxLocals entries. Null entries are allowed and stored as null. Every field is set
// before PyObject_GC_Track, so traversal never reads uninitialised pointers.
PyObject* make_coroutine(const Body* body, const void* detail, vs::Function* function,
                         std::initializer_list<PyObject*> locals) {
    if (!function->module) {
        PyErr_SetString(PyExc_SystemError, "coroutine function without its module");
        return nullptr;
    }
    Coroutine* c = PyObject_GC_New(Coroutine, state_of(function->module)->coroutine_type);
    if (!c) return nullptr;
    c->body = body;
    c->detail = detail;
    c->function = Py_NewRef(reinterpret_cast<PyObject*>(function));
    int i = 0;
    for (PyObject* local : locals) c->locals[i++] = Py_XNewRef(local);
    for (; i < kMaxLocals; ++i) c->locals[i] = nullptr;
    c->awaiting = nullptr;
    c->state = kCreated;
    c->weakrefs = nullptr;
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace tandem
