// The ClickHouseClient type: one connection's worth of synchronous access, its settings record and
// the lock that every operation holds while it runs.
#pragma once
#include "client_session.hpp"
#include "connection.hpp"
#include "state.hpp"

#include <support.hpp>

#include <memory>

namespace client {

struct Client {
    PyObject_HEAD
    State* state;      // of the module whose ClickHouseClient this is (a subclass's base)
    PyObject* config;  // the ClickHouseConfig it was built from
    PyObject* lock;    // threading.Lock, held by every operation
    PyObject* dict;
    PyObject* weakrefs;
    Endpoint* endpoint;    // nullptr until __init__ has run
    Connection* connection;  // nullptr once closed
    ClientSession* session;  // made by __init__ with the endpoint
    unsigned long owner;     // the thread running an operation, while owner_set
    bool owner_set;
    bool closing;            // close() was called; an operation running then drops the connection when it ends
};

// Makes the type in the module's state, adds its methods and binds it on the module; false with an
// exception set.
bool ready_client_type(PyObject* module);

// "host:port" for messages.
std::string where(const Client* c);

}  // namespace client
