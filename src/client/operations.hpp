// The operations of ClickHouseClient, each run under the client's lock.
#pragma once
#include "busy.hpp"
#include "client_type.hpp"

namespace client {

PyObject* op_execute(vs::Function*, vs::Args a);
PyObject* op_query(vs::Function*, vs::Args a);
PyObject* op_fetch_one(vs::Function*, vs::Args a);
PyObject* op_insert(vs::Function*, vs::Args a);
PyObject* op_close(vs::Function*, vs::Args a);

// What streams share with the operations.
// `self` of a method call, or nullptr with TypeError set when it is not a client.
Client* as_client(vs::Function* f, PyObject* self);
// The checks of a statement's sql and params arguments.
bool check_statement_args(PyObject* sql, PyObject* params);
// Readies a statement under the client's lock (held by `busy`): the text to send (in `storage` when
// rendered, else a view of `sql`) and its request parameters (settings, query id, values for the
// server to bind). false with an exception set.
bool prepare_statement(Client* c, Busy& busy, PyObject* sql, PyObject* params, PyObject* settings,
                       PyObject* query_id, std::string& storage, std::string_view& text, std::string& url_params);

// Turns a failed exchange into the matching exception (true for kOk).
bool check_outcome(Client* c, Connection& conn, Connection::Outcome outcome, const Request& request);

}  // namespace client
