/*
 * Guards client operations with the client's Python lock. Busy::acquire refuses a nested call from
 * the owning thread, takes the lock, records the owner and checks that the connection is open.
 * Release, or the destructor, hands the lock back through let_go, which first drops the connection
 * if close() was called meanwhile.
 */
#include "busy.hpp"

#include <pythread.h>

namespace client {

void drop_connection(Client* c) {
    Connection* conn = c->connection;
    // The field is cleared before the GIL is let go, so another thread finds nullptr rather than a
    // connection being deleted.
    c->connection = nullptr;
    if (!conn) return;
    Py_BEGIN_ALLOW_THREADS
    delete conn;
    Py_END_ALLOW_THREADS
}

bool let_go(Client* c) {
    if (c->closing) drop_connection(c);
    c->owner_set = false;
    vs::Ref done = vs::Ref::steal(PyObject_CallMethodNoArgs(c->lock, VS_ID("release")));
    return static_cast<bool>(done);
}

Busy::~Busy() {
    if (!held_) return;
    PyObject *type, *value, *tb;
    // release() calls into Python, which could fail on or overwrite a pending exception, so it is
    // set aside and put back afterwards.
    PyErr_Fetch(&type, &value, &tb);
    release();
    if (type) PyErr_Restore(type, value, tb);
}

bool Busy::acquire() {
    if (!c_->endpoint) {
        PyErr_SetString(PyExc_RuntimeError, "ClickHouseClient.__init__() was not called");
        return false;
    }
    // Both fields are tested because owner keeps a stale thread id after let_go clears owner_set.
    if (c_->owner == PyThread_get_thread_ident() && c_->owner_set) {
        PyErr_SetString(PyExc_RuntimeError,
                        c_->stream ? "ClickHouseClient operation started while a stream of the same client is open "
                                     "on this thread; read the stream to its end or close() it first"
                                   : "ClickHouseClient operation started while another one of the same client runs on "
                                     "this thread (e.g. from the rows iterable of insert); use a second client");
        return false;
    }
    vs::Ref taken = vs::Ref::steal(PyObject_CallMethodNoArgs(c_->lock, VS_ID("acquire")));
    if (!taken) return false;
    held_ = true;
    c_->owner = PyThread_get_thread_ident();
    c_->owner_set = true;
    // The lock stays held when this returns false, because held_ is already set; the destructor
    // then releases it.
    return connection() != nullptr;
}

bool Busy::release() {
    if (!held_) return true;
    held_ = false;
    return let_go(c_);
}

Connection* Busy::connection() {
    if (!c_->connection || c_->closing) {
        PyErr_Format(PyExc_RuntimeError, "ClickHouseClient for %s is closed", where(c_).c_str());
        return nullptr;
    }
    return c_->connection;
}

}  // namespace client
