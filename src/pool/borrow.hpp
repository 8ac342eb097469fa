// The single-use context objects that PoolEntry.acquire, ClickHousePoolManager.acquire and
// ClickHousePoolManager.acquire_async return. They behave as contextlib.contextmanager objects over
// a generator that yields once: calling does no work, entering runs the hand-out, leaving runs the
// release step with the block's exception (never suppressing it), and each object serves one `with`.
#pragma once
#include "state.hpp"

#include <support.hpp>

namespace pool {

enum class Kind : unsigned char { Entry, Manager, ManagerAsync };
enum class Stage : unsigned char { Ready, Entered, Finished };
// What leaving the context has to do.
enum class Release : unsigned char { Nothing, EndStream, CloseOverflow, CloseOnDemand, LeaveInner };

struct Borrow {
    PyObject_HEAD
    Kind kind;
    Stage stage;
    Release release;
    State* state;          // the state of the module whose type this is
    PyObject* module;      // the vestry.pool namespace the steps look names up in
    PyObject* owner;       // the entry (Kind::Entry) or the manager
    PyObject* db_name;     // the manager kinds' database name
    PyObject* client;      // the temporary or one-time client closed on leaving
    PyObject* entry;       // the entry whose overflow slot is given back on leaving
    PyObject* inner;       // a context entered on the way in and left on the way out
    PyObject* inner_exit;  // its bound __exit__ when it is not one of these objects
};

// Makes the type (and its context methods) for the module's state; false with an exception set.
bool init_borrow_type(PyObject* module);
// A context object of the kind for `f`, a function of this module.
vs::Ref new_borrow(Kind kind, vs::Function* f, PyObject* owner, PyObject* db_name);

// Enters `cm` (one of these objects or any context manager) as the inner context of `b`, to be left
// when `b` is left; returns what its __enter__ returned.
vs::Ref enter_inner(Borrow* b, PyObject* cm);
// A step after enter_inner failed: leaves the inner context with the pending exception, which then
// stays pending (or the inner exit's own error, chained to it).
void abandon_inner(Borrow* b);

// The hand-out steps of each kind; each returns the object the `with` statement binds and records
// in `b` what leaving has to do. Defined beside the code they belong to.
vs::Ref hand_out_from_entry(Borrow* b, PyObject* entry, bool plain_entry = false);
vs::Ref enter_manager(Borrow* b);
vs::Ref enter_manager_async(Borrow* b);
// Records a permanent client handed out by `b`: a stream that the block opened on it and left open is
// ended when the block is left, so the client is not kept busy by a stream nobody reads.
vs::Ref lend(Borrow* b, vs::Ref client);
// Ends the stream that this thread opened on `client` and left open, when the client has streams.
bool end_left_stream(PyObject* client);
// Closes a temporary overflow client and gives its slot back, also when the close fails.
bool give_back_overflow(const State& s, PyObject* entry, PyObject* client);

}  // namespace pool
