// AsyncRowStream and its awaited steps.
#include "async_stream.hpp"

#include "operations.hpp"
#include "row_stream.hpp"

#include <pythread.h>

#include <compat.hpp>

namespace client {
namespace {

struct AsyncStream {
    PyObject_HEAD
    PyObject* client;
    PyObject* sql;
    PyObject* params;
    PyObject* settings;  // the call's settings and query_id, sent by the first step
    PyObject* query_id;
    PyObject* stream;       // the RowStream (of blocks), once the first step opened it
    PyObject* block;        // the rows being given out
    Py_ssize_t at;
    PyObject* origin_task;  // the asyncio task that made it, or None
    unsigned long origin_thread;
    bool blocks;
    bool in_flight;  // a worker reads the next block
    bool done;       // nothing more comes (the end, an error, or aclose())
    bool lost;       // a step was cancelled while its block was read: the rows of that block are lost
};

enum class StepKind : unsigned char { kValue, kStop, kPending, kDone };

// One awaited step: its own iterator, as a coroutine's would be. A pending step waits on the future
// of a worker's read, as `await future` would.
struct Step {
    PyObject_HEAD
    PyObject* owner;   // the AsyncStream of a pending step
    PyObject* value;   // of a kValue step
    PyObject* future;  // of a kPending step
    PyObject* inner;   // future.__await__(), once iterated
    StepKind kind;
};

AsyncStream* as_async(PyObject* self) { return reinterpret_cast<AsyncStream*>(self); }
Step* as_step(PyObject* self) { return reinterpret_cast<Step*>(self); }

State* state_from(PyObject* self) {
    return static_cast<State*>(PyType_GetModuleState(Py_TYPE(self)));
}

PyObject* new_step(PyObject* of, StepKind kind, PyObject* value, PyObject* owner = nullptr) {
    Step* s = PyObject_GC_New(Step, state_from(of)->step_type);
    if (!s) return nullptr;
    s->kind = kind;
    s->value = kind == StepKind::kValue ? Py_NewRef(value) : nullptr;
    s->future = kind == StepKind::kPending ? Py_NewRef(value) : nullptr;
    s->owner = Py_XNewRef(owner);
    s->inner = nullptr;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

// Nobody will take what the worker reads now: the stream ends, once the worker is back if it reads.
void abandon(AsyncStream* a, bool lost) {
    a->in_flight = false;
    a->done = true;
    a->lost = a->lost || lost;
    Py_CLEAR(a->block);
    if (a->stream) end_stream_object(a->stream, nullptr);
}

// The next row of the block at hand, or nullptr (no exception) when it is used up.
PyObject* next_row(AsyncStream* a) {
    if (!a->block) return nullptr;
    if (a->at < PyList_GET_SIZE(a->block)) return Py_NewRef(PyList_GET_ITEM(a->block, a->at++));
    Py_CLEAR(a->block);
    return nullptr;
}

// A worker's read has ended with `result` (a block, or None at the end): the step's value.
PyObject* take_block(AsyncStream* a, PyObject* result) {
    a->in_flight = false;
    if (result == Py_None || a->done) {
        a->done = true;
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    if (a->blocks) {
        vs::compat::set_stop_iteration_value(result);
        return nullptr;
    }
    Py_XSETREF(a->block, Py_NewRef(result));
    a->at = 0;
    vs::Ref row = vs::Ref::steal(next_row(a));
    if (row) vs::compat::set_stop_iteration_value(row.get());
    return nullptr;
}

PyObject* step_next(PyObject* self) {
    Step* s = as_step(self);
    switch (s->kind) {
        case StepKind::kValue: {
            s->kind = StepKind::kDone;
            vs::Ref value = vs::Ref::steal(std::exchange(s->value, nullptr));
            vs::compat::set_stop_iteration_value(value.get());
            return nullptr;
        }
        case StepKind::kStop:
            s->kind = StepKind::kDone;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return nullptr;
        case StepKind::kDone:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited stream step");
            return nullptr;
        case StepKind::kPending: break;
    }
    if (!s->inner && !(s->inner = PyObject_CallMethodNoArgs(s->future, VS_ID("__await__")))) return nullptr;
    if (PyObject* waiting = Py_TYPE(s->inner)->tp_iternext(s->inner)) return waiting;  // for the task to wait on
    s->kind = StepKind::kDone;
    AsyncStream* a = as_async(s->owner);
    PyObject* result;
    if (vs::compat::fetch_stop_iteration_value(&result) < 0) {
        // The worker's read failed: the stream has ended with that error.
        a->in_flight = false;
        a->done = true;
        return nullptr;
    }
    vs::Ref held = vs::Ref::steal(result);
    return take_block(a, result);
}

// The awaiting task was cancelled (or its coroutine closed) while a worker reads: the block it reads
// has nobody to go to, so the stream ends.
void give_up(Step* s) {
    if (s->kind != StepKind::kPending) return;
    s->kind = StepKind::kDone;
    abandon(as_async(s->owner), true);
}

PyObject* step_throw(PyObject* self, PyObject* args) {
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    give_up(as_step(self));
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value && value != Py_None ? value : nullptr);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

PyObject* step_close(PyObject* self, PyObject*) {
    give_up(as_step(self));
    Py_RETURN_NONE;
}

PyObject* step_send(PyObject* self, PyObject* value) {
    if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a stream step");
        return nullptr;
    }
    PyObject* next = step_next(self);
    if (!next && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return next;
}

PyObject* step_await(PyObject* self) { return Py_NewRef(self); }

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    Step* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->owner);
    Py_VISIT(s->value);
    Py_VISIT(s->future);
    Py_VISIT(s->inner);
    return 0;
}

int step_clear(PyObject* self) {
    Step* s = as_step(self);
    Py_CLEAR(s->owner);
    Py_CLEAR(s->value);
    Py_CLEAR(s->future);
    Py_CLEAR(s->inner);
    return 0;
}

// A pending step dropped unfinished (never awaited to its end) leaves its block to nobody.
void step_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Step* s = as_step(self);
    if (s->kind == StepKind::kPending && s->owner) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        give_up(s);
        PyErr_Restore(type, value, tb);
    }
    step_clear(self);
    PyTypeObject* t = Py_TYPE(self);
    t->tp_free(self);
    Py_DECREF(t);
}

PyMethodDef step_methods[] = {
    {"send", vs::guarded<&step_send>, METH_O, nullptr},
    {"throw", vs::guarded<&step_throw>, METH_VARARGS, nullptr},
    {"close", vs::guarded<&step_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&step_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&step_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&step_clear>)},
    {Py_am_await, reinterpret_cast<void*>(vs::guarded<&step_await>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(vs::guarded<&step_next>)},
    {Py_tp_methods, step_methods},
    {0, nullptr},
};

PyType_Spec step_spec = {
    "vestry.client._StreamStep", sizeof(Step), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    step_slots,
};

// ---- the stream -------------------------------------------------------------------------------------

// On a worker thread: opens the stream on the first call, then reads its next block (None at the end).
PyObject* advance(PyObject* self, PyObject*) {
    AsyncStream* a = as_async(self);
    if (!a->stream && !a->done) {
        Client* c = reinterpret_cast<Client*>(a->client);
        // Not eager: the stream is reachable by aclose() before its first block comes.
        a->stream = open_stream(c, a->sql, a->params, a->settings, a->query_id, true, a->origin_thread,
                                Py_NewRef(a->origin_task), false);
        if (!a->stream) return nullptr;
    }
    vs::Ref block = vs::Ref::steal(a->done || !a->stream ? nullptr : PyIter_Next(a->stream));
    if (!block && PyErr_Occurred()) return nullptr;
    // Given up on while this ran: the request ends here rather than wait for the stream's end.
    if (a->done && a->stream) end_stream_object(a->stream, nullptr);
    if (!block || a->done) Py_RETURN_NONE;
    return block.release();
}

PyObject* async_anext(PyObject* self) {
    AsyncStream* a = as_async(self);
    if (a->in_flight) {
        PyErr_SetString(PyExc_RuntimeError, "anext() of a stream called while the previous one is still awaited");
        return nullptr;
    }
    if (a->lost) {
        PyErr_SetString(PyExc_RuntimeError, "a read of this stream was cancelled, and the rows it read are lost");
        return nullptr;
    }
    if (!a->blocks)
        if (vs::Ref row = vs::Ref::steal(next_row(a))) return new_step(self, StepKind::kValue, row.get());
    if (a->done) return new_step(self, StepKind::kStop, nullptr);
    vs::Ref asyncio = vs::Ref::steal(PyImport_ImportModule("asyncio"));
    vs::Ref loop = asyncio ? vs::Ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), VS_ID("get_running_loop"))) : nullptr;
    vs::Ref read = loop ? vs::Ref::steal(PyObject_GetAttrString(self, "_advance")) : nullptr;
    if (!read) return nullptr;
    vs::Ref future = vs::Ref::steal(
        PyObject_CallMethodObjArgs(loop.get(), VS_ID("run_in_executor"), Py_None, read.get(), nullptr));
    if (!future) return nullptr;
    a->in_flight = true;
    return new_step(self, StepKind::kPending, future.get(), self);
}

PyObject* async_aclose(PyObject* self, PyObject*) {
    abandon(as_async(self), false);
    return new_step(self, StepKind::kValue, Py_None);
}

PyObject* async_aenter(PyObject* self, PyObject*) { return new_step(self, StepKind::kValue, self); }

PyObject* async_aexit(PyObject* self, PyObject*) { return async_aclose(self, nullptr); }

PyObject* async_aiter(PyObject* self) { return Py_NewRef(self); }

int async_traverse(PyObject* self, visitproc visit, void* arg) {
    AsyncStream* a = as_async(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(a->client);
    Py_VISIT(a->sql);
    Py_VISIT(a->params);
    Py_VISIT(a->settings);
    Py_VISIT(a->query_id);
    Py_VISIT(a->stream);
    Py_VISIT(a->block);
    Py_VISIT(a->origin_task);
    return 0;
}

int async_clear(PyObject* self) {
    AsyncStream* a = as_async(self);
    Py_CLEAR(a->client);
    Py_CLEAR(a->sql);
    Py_CLEAR(a->params);
    Py_CLEAR(a->settings);
    Py_CLEAR(a->query_id);
    Py_CLEAR(a->stream);  // a RowStream ends its request when it goes
    Py_CLEAR(a->block);
    Py_CLEAR(a->origin_task);
    return 0;
}

void async_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    async_clear(self);
    PyTypeObject* t = Py_TYPE(self);
    t->tp_free(self);
    Py_DECREF(t);
}

PyMethodDef async_methods[] = {
    {"aclose", vs::guarded<&async_aclose>, METH_NOARGS,
     "End the stream (awaitable): a response still coming is abandoned and the client is free again."},
    {"__aenter__", vs::guarded<&async_aenter>, METH_NOARGS, nullptr},
    {"__aexit__", vs::guarded<&async_aexit>, METH_VARARGS, nullptr},
    {"_advance", vs::guarded<&advance>, METH_NOARGS, "Read the next block, on a worker thread."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot async_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&async_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&async_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&async_clear>)},
    {Py_am_aiter, reinterpret_cast<void*>(vs::guarded<&async_aiter>)},
    {Py_am_anext, reinterpret_cast<void*>(vs::guarded<&async_anext>)},
    {Py_tp_methods, async_methods},
    {Py_tp_doc, const_cast<char*>("The rows (aiter_rows) or blocks (aiter_blocks) of one statement for `async for`; each\n"
                                  "block is read on a worker thread of the running loop's default executor.")},
    {0, nullptr},
};

PyType_Spec async_spec = {
    "vestry.client.AsyncRowStream", sizeof(AsyncStream), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    async_slots,
};

PyObject* aiter(vs::Function* f, vs::Args args, bool blocks) {
    Client* c = as_client(f, args[0]);
    if (!c || !check_statement_args(args[1], args[2])) return nullptr;
    vs::Ref task = vs::Ref::steal(current_task());
    if (!task) return nullptr;
    AsyncStream* a = PyObject_GC_New(AsyncStream, c->state->async_stream_type);
    if (!a) return nullptr;
    a->client = Py_NewRef(args[0]);
    a->sql = Py_NewRef(args[1]);
    a->params = Py_NewRef(args[2]);
    a->settings = Py_NewRef(args[3]);
    a->query_id = Py_NewRef(args[4]);
    a->stream = a->block = nullptr;
    a->at = 0;
    a->origin_task = task.release();
    a->origin_thread = PyThread_get_thread_ident();
    a->blocks = blocks;
    a->in_flight = a->done = a->lost = false;
    PyObject_GC_Track(a);
    return reinterpret_cast<PyObject*>(a);
}

}  // namespace

PyObject* op_aiter_rows(vs::Function* f, vs::Args a) { return aiter(f, a, false); }

PyObject* op_aiter_blocks(vs::Function* f, vs::Args a) { return aiter(f, a, true); }

bool ready_async_stream_types(PyObject* module) {
    State* s = state_of(module);
    s->step_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &step_spec, nullptr));
    s->async_stream_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &async_spec, nullptr));
    if (!s->step_type || !s->async_stream_type) return false;
    return PyModule_AddObjectRef(module, "AsyncRowStream", reinterpret_cast<PyObject*>(s->async_stream_type)) == 0;
}

}  // namespace client
