// What vestry.client keeps per module object (PEP 489 multi-phase initialisation): the type it owns,
// its exception classes, and the classes it checks against or calls, imported at load. Two module
// objects (a re-import, a subinterpreter) share none of it.
//
// A client reaches it through Client::state, set when the client is made: its type holds the
// module, so the state lives as long as any client does.
#pragma once
#include "native/python_types.hpp"

#include <support.hpp>

#include <initializer_list>

namespace client {

struct State {
    PyTypeObject* client_type;
    PyTypeObject* row_stream_type;    // RowStream
    PyTypeObject* async_stream_type;  // AsyncRowStream
    PyTypeObject* step_type;          // one awaited step of an AsyncRowStream
    PyObject* error_class;            // ClickHouseError
    PyObject* unknown_outcome_class;  // OutcomeUnknownError
    PyObject* config_type;            // vestry.config.ClickHouseConfig
    PyObject* lock_type;              // threading.Lock
    // What parameter rendering compares against or calls.
    PyObject* decimal_type;
    PyObject* uuid_type;
    PyObject* utcoffset;         // datetime.datetime.utcoffset
    native::Classes classes;     // what decoded values are made of, imported on first use

    template <typename Visit>
    void each(Visit&& visit) {
        visit(client_type);
        visit(row_stream_type);
        visit(async_stream_type);
        visit(step_type);
        for (PyObject** member : {&error_class, &unknown_outcome_class, &config_type, &lock_type, &decimal_type,
                                  &uuid_type, &utcoffset})
            visit(*member);
        classes.each(visit);
    }
};

inline State* state_of(PyObject* module) { return vs::module_state<State>(module); }

// The module definition, to find the state from a (sub)class of ClickHouseClient.
extern PyModuleDef client_module;

}  // namespace client
