// RowStream: a statement's result read block by block as the caller iterates.
#include "row_stream.hpp"

#include "busy.hpp"
#include "errors.hpp"
#include "native/codec.hpp"
#include "operations.hpp"
#include "params.hpp"
#include "statement_kind.hpp"

#include <pythread.h>

#include <atomic>
#include <memory>
#include <string>

namespace client {
namespace {

// Decodes a successful response one block at a time, each into a list of its own, and holds it until
// the stream takes it (the transfer pauses meanwhile). A body that stops decoding but ends in the
// text of a server exception carries an error that came after the rows before it: that error is
// raised when the stream reaches it.
class BlockSink final : public BodySink {
public:
    // `track`: the rows go to the collector with their block; else the caller hands them over
    // (keep_rows()).
    BlockSink(State& s, bool track) : state_(s), decoder_(s.classes), track_(track) {}

    Py_ssize_t feed(std::string_view bytes, bool last) override {
        if (block_) return 0;
        if (error_.held()) return tail(bytes, last);
        size_t taken = 0;
        for (;;) {
            vs::Ref rows = vs::Ref::steal(PyList_New(0));
            if (!rows) return -1;
            size_t used;
            if (!decoder_.feed_block(bytes.substr(taken), last, rows.get(), used, track_)) {
                error_.hold();
                // What follows may be the server's exception text.
                const Py_ssize_t rest = tail(bytes.substr(taken), last);
                return rest < 0 ? -1 : static_cast<Py_ssize_t>(taken) + rest;
            }
            if (used == 0) return static_cast<Py_ssize_t>(taken);
            taken += used;
            // A block without rows (the header block of some results) is passed over.
            if (PyList_GET_SIZE(rows.get()) > 0) {
                block_ = std::move(rows);
                return static_cast<Py_ssize_t>(taken);
            }
        }
    }

    bool holding() const override { return static_cast<bool>(block_); }

    // Whether the column types come in the binary encoding.
    void set_binary_types(bool on) { decoder_.set_binary_types(on); }

    // The response headers to read an error's tag from.
    void use_headers(const ResponseHeaders& headers) { headers_ = &headers; }

    // The block held, now the caller's.
    vs::Ref take() { return std::exchange(block_, nullptr); }

    // A row of a block taken untracked, which outlives the block.
    void keep_row(PyObject* row) const { decoder_.track_row(row); }

private:
    // An exception kept from the moment of a decoding error until the body's end shows whether the
    // server wrote its own error there.
    class Held {
    public:
        ~Held() {
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(tb_);
        }
        bool held() const { return type_ != nullptr; }
        void hold() { PyErr_Fetch(&type_, &value_, &tb_); }
        void raise() {
            PyErr_Restore(type_, value_, tb_);
            type_ = value_ = tb_ = nullptr;
        }

    private:
        PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
    };

    // The bytes after a block that did not decode: nothing is consumed until the body ends.
    Py_ssize_t tail(std::string_view bytes, bool last) {
        // An exception text is short; a body that goes on past this is simply broken.
        constexpr size_t kTrailingWindow = 64 << 10;
        if (!last) {
            if (bytes.size() <= kTrailingWindow) return 0;
            error_.raise();
            return -1;
        }
        if (!raise_error_in_body(state_, bytes, headers_ ? std::string_view(headers_->exception_tag) : std::string_view()))
            error_.raise();
        return -1;
    }

    State& state_;
    const ResponseHeaders* headers_ = nullptr;  // of the connection the request runs on
    native::StreamDecoder decoder_;
    vs::Ref block_;
    Held error_;
    const bool track_;
};

// What a stream keeps while its request runs: the statement's text, the request and its sink, at
// addresses that stay put (the connection points at them).
struct Core {
    Core(State& s, bool track) : sink(s, track) { request.cancelled = &cancelled; }
    std::string storage;
    std::string_view text;
    std::string url_params;  // the statement's, and kBinaryTypes ahead of them when asked for
    size_t binary_prefix = 0;  // the length of kBinaryTypes at the front of url_params, or 0
    Request request;
    BlockSink sink;
    std::atomic<bool> cancelled{false};
};

struct RowStream {
    PyObject_HEAD
    PyObject* client;       // the Client, while the stream holds it
    Core* core;             // nullptr once the stream has ended
    PyObject* block;        // the rows being given out, or the block to give next
    Py_ssize_t at;          // the next row of `block`
    PyObject* origin_task;  // the asyncio task that opened it, or None
    const char* ended_by;   // why someone else ended it, raised to the next read
    unsigned long origin_thread;
    bool blocks;   // gives whole blocks instead of rows
    bool reading;  // a read runs, without the GIL
    bool stop;     // ended meanwhile: the reader ends the request when it is back
};

RowStream* as_stream(PyObject* self) { return reinterpret_cast<RowStream*>(self); }
Client* client_of(RowStream* s) { return reinterpret_cast<Client*>(s->client); }

// Lets go of the block of rows being given out. A stream of rows leaves them out of the collector's
// sight while the block holds them: most are dropped by their consumer as soon as it has them, and
// then cost the collector nothing. Those still held elsewhere (the consumer kept them) are handed to
// the collector now, as any container that outlives its maker. Until now no cycle through them could
// be collected anyway: the block held them.
void keep_rows(RowStream* s) {
    if (!s->block || s->blocks || !s->core) return;
    for (Py_ssize_t i = 0; i < s->at && i < PyList_GET_SIZE(s->block); ++i) {
        PyObject* row = PyList_GET_ITEM(s->block, i);
        if (Py_REFCNT(row) > 1) s->core->sink.keep_row(row);
    }
}

void drop_block(RowStream* s) {
    keep_rows(s);
    Py_CLEAR(s->block);
}

// Ends the request (abandoning a response still coming) and lets go of the client. Keeps any
// pending exception. false with an exception set if the client's lock refused.
bool finish(RowStream* s) {
    drop_block(s);
    if (!s->core) return true;
    Client* c = client_of(s);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (c->connection && c->connection->active()) c->connection->end();
    delete s->core;
    s->core = nullptr;
    if (c->stream == reinterpret_cast<PyObject*>(s)) c->stream = nullptr;
    const bool released = let_go(c);
    Py_CLEAR(s->client);
    if (type) {
        if (!released) PyErr_Clear();  // the stream's own error matters more
        PyErr_Restore(type, value, tb);
    }
    return released;
}

// Reads the next block into s->block. true with a block; false at the end (no exception) or on an
// error (exception set); either way the stream has then ended.
bool advance(RowStream* s) {
    Client* c = client_of(s);
    Connection& conn = *c->connection;
    bool more;
    s->reading = true;
    try {
        more = conn.pull();
    } catch (...) {
        s->reading = false;
        finish(s);
        throw;
    }
    s->reading = false;
    if (s->stop) {
        finish(s);
        if (s->ended_by) PyErr_SetString(PyExc_RuntimeError, s->ended_by);
        return false;
    }
    if (more) {
        Py_XSETREF(s->block, s->core->sink.take().release());
        s->at = 0;
        return true;
    }
    const Connection::Outcome outcome = conn.end();
    if (s->core->binary_prefix && refused_binary_types(conn, outcome)) {
        // A server older than the setting refused it before running anything (no row came): ask again
        // without it, on this connection for good.
        conn.binary_types = false;
        Core& core = *s->core;
        core.request.url_params = std::string_view(core.url_params).substr(core.binary_prefix);
        core.binary_prefix = 0;
        core.sink.set_binary_types(false);
        if (!conn.begin(core.request)) {
            check_outcome(c, conn, conn.end(), core.request);
            finish(s);
            return false;
        }
        return advance(s);
    }
    c->session->last_summary = conn.headers().summary;
    c->session->last_query_id = conn.headers().query_id;
    const bool ok = check_outcome(c, conn, outcome, s->core->request);
    return finish(s) && ok;
}

// The reading thread is the only one that may touch the connection while it reads; another thread
// asks it to end the stream.
void end_stream(RowStream* s, const char* why) {
    drop_block(s);
    if (!s->core) return;
    s->ended_by = why;
    if (s->reading) {
        s->stop = true;
        s->core->cancelled = true;
        return;
    }
    if (!finish(s)) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(s));
}

bool raise_if_ended(RowStream* s) {
    if (s->reading) {
        PyErr_SetString(PyExc_RuntimeError, "the stream is being read by another thread");
        return true;
    }
    if (!s->core && s->ended_by) {
        PyErr_SetString(PyExc_RuntimeError, s->ended_by);
        return true;
    }
    return false;
}

// A few rows of a block that is done with, spread over it. The interpreter gives a memory arena
// back to the system as soon as nothing in it lives, and the next block, decoded right after, would
// then take fresh arenas, whose every page the system must fault in and clear again: a fifth of a
// streamed SELECT's time went there. One row in a few hundred keeps each arena of the old block
// alive, and the next block's values fill their free pools instead, so memory stays the same.
vs::Ref keep_arenas(PyObject* block) {
    constexpr Py_ssize_t kEvery = 256;
    if (!block || PyList_GET_SIZE(block) < kEvery) return nullptr;
    vs::Ref kept = vs::Ref::steal(PyList_New(0));
    if (!kept) {
        PyErr_Clear();  // only the head start is lost
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(block); i += kEvery)
        if (PyList_Append(kept.get(), PyList_GET_ITEM(block, i)) < 0) {
            PyErr_Clear();
            break;
        }
    return kept;
}

PyObject* stream_next(PyObject* self) {
    RowStream* s = as_stream(self);
    if (raise_if_ended(s)) return nullptr;
    if (s->blocks) {
        if (!s->block && (!s->core || !advance(s))) return nullptr;
        return std::exchange(s->block, nullptr);
    }
    while (!s->block || s->at >= PyList_GET_SIZE(s->block)) {
        // The rows given out so far go before the next block comes, but for a few kept until it has
        // come: see keep_arenas().
        keep_rows(s);
        vs::Ref kept = keep_arenas(s->block);
        Py_CLEAR(s->block);
        if (!s->core || !advance(s)) return nullptr;
    }
    return Py_NewRef(PyList_GET_ITEM(s->block, s->at++));
}

PyObject* stream_close(PyObject* self, PyObject*) {
    end_stream(as_stream(self), nullptr);
    Py_RETURN_NONE;
}

PyObject* stream_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* stream_exit(PyObject* self, PyObject*) { return stream_close(self, nullptr); }

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    RowStream* s = as_stream(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->client);
    Py_VISIT(s->block);
    Py_VISIT(s->origin_task);
    return 0;
}

int stream_clear(PyObject* self) {
    RowStream* s = as_stream(self);
    if (!finish(s)) PyErr_Clear();
    Py_CLEAR(s->client);
    Py_CLEAR(s->block);
    Py_CLEAR(s->origin_task);
    return 0;
}

// Dropping a stream ends its request at once, as closing it does.
void stream_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    RowStream* s = as_stream(self);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!finish(s)) PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
    stream_clear(self);
    PyTypeObject* t = Py_TYPE(self);
    t->tp_free(self);
    Py_DECREF(t);
}

PyMethodDef stream_methods[] = {
    {"close", vs::guarded<&stream_close>, METH_NOARGS,
     "End the stream: a response still coming is abandoned (the connection is closed, so the server stops\n"
     "the statement) and the client is free again. Closing again does nothing."},
    {"__enter__", vs::guarded<&stream_enter>, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(vs::guarded<&stream_exit>), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&stream_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&stream_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&stream_clear>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(vs::guarded<&stream_next>)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>("The rows (iter_rows) or blocks (iter_blocks) of one statement, read as they are iterated.\n"
                                  "Holds its client until it is read to its end, closed, or dropped.")},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "vestry.client.RowStream", sizeof(RowStream), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

PyObject* iter(vs::Function* f, vs::Args a, bool blocks) {
    Client* c = as_client(f, a[0]);
    if (!c || !check_statement_args(a[1], a[2])) return nullptr;
    vs::Ref task = vs::Ref::steal(current_task());
    if (!task) return nullptr;
    return open_stream(c, a[1], a[2], a[3], a[4], blocks, PyThread_get_thread_ident(), task.release(), true);
}

}  // namespace

PyObject* current_task() {
    vs::Ref asyncio = vs::Ref::steal(PyImport_GetModule(VS_ID("asyncio")));
    if (!asyncio) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;  // never imported: no loop can run
    }
    vs::Ref loop = vs::Ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), VS_ID("_get_running_loop")));
    if (!loop) return nullptr;
    if (loop.get() == Py_None) return loop.release();
    return PyObject_CallMethodOneArg(asyncio.get(), VS_ID("current_task"), loop.get());
}

PyObject* open_stream(Client* c, PyObject* sql, PyObject* params, PyObject* settings, PyObject* query_id, bool blocks,
                      unsigned long origin_thread,
                      PyObject* origin_task, bool eager) {
    vs::Ref task = vs::Ref::steal(origin_task ? origin_task : Py_NewRef(Py_None));
    Busy busy(c);
    if (!busy.acquire()) return nullptr;
    // A stream of blocks gives its rows out with their block; one of rows, one by one.
    auto core = std::make_unique<Core>(*c->state, blocks);
    // Filled under the lock: rendering may run Python code, which must see the client busy.
    if (!prepare_statement(c, busy, sql, params, settings, query_id, core->storage, core->text, core->url_params))
        return nullptr;
    Connection* conn = busy.connection();
    if (!conn) return nullptr;
    core->request.body = core->text;
    if (conn->binary_types) {
        core->url_params.insert(0, kBinaryTypes);
        core->binary_prefix = kBinaryTypes.size();
        core->sink.set_binary_types(true);
    }
    core->request.url_params = core->url_params;
    core->request.repeatable = cannot_change_data(core->text);
    core->request.sink = &core->sink;
    core->sink.use_headers(conn->headers());
    core->request.streamed = true;

    RowStream* s = PyObject_GC_New(RowStream, c->state->row_stream_type);
    if (!s) return nullptr;
    s->client = Py_NewRef(reinterpret_cast<PyObject*>(c));
    s->core = core.release();
    s->block = nullptr;
    s->at = 0;
    s->origin_task = task.release();
    s->ended_by = nullptr;
    s->origin_thread = origin_thread;
    s->blocks = blocks;
    s->reading = s->stop = false;
    vs::Ref stream = vs::Ref::steal(reinterpret_cast<PyObject*>(s));
    PyObject_GC_Track(s);
    // From here the stream holds the client; finish() lets go of it.
    busy.keep();
    c->owner = origin_thread;
    c->stream = stream.get();
    if (!conn->begin(s->core->request)) {
        check_outcome(c, *conn, conn->end(), s->core->request);
        finish(s);
        return nullptr;
    }
    // The first block comes now, so that an error of the statement is raised by this call.
    if (eager && !advance(s) && PyErr_Occurred()) return nullptr;
    return stream.release();
}

int end_client_stream(Client* c, const char* why, bool own_only) {
    if (!c->stream) return 0;
    RowStream* s = as_stream(c->stream);
    if (own_only) {
        if (s->origin_thread != PyThread_get_thread_ident()) return 0;
        vs::Ref task = vs::Ref::steal(current_task());
        if (!task) return -1;
        if (task.get() != s->origin_task) return 0;
    }
    vs::Ref keep = vs::Ref::borrow(c->stream);
    end_stream(s, why);
    return 1;
}

void end_stream_object(PyObject* stream, const char* why) { end_stream(as_stream(stream), why); }

PyObject* op_iter_rows(vs::Function* f, vs::Args a) { return iter(f, a, false); }

PyObject* op_iter_blocks(vs::Function* f, vs::Args a) { return iter(f, a, true); }

PyObject* op_end_stream(vs::Function* f, vs::Args a) {
    Client* c = as_client(f, a[0]);
    if (!c) return nullptr;
    const int ended =
        end_client_stream(c, "the stream was ended when the pool's acquire() block that lent its client was left", true);
    if (ended < 0) return nullptr;
    return PyBool_FromLong(ended);
}

bool ready_row_stream_type(PyObject* module) {
    State* s = state_of(module);
    s->row_stream_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &stream_spec, nullptr));
    if (!s->row_stream_type) return false;
    return PyModule_AddObjectRef(module, "RowStream", reinterpret_cast<PyObject*>(s->row_stream_type)) == 0;
}

}  // namespace client
