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

// Asks a server for the column types of a Native result in the binary encoding (see Connection).
inline constexpr std::string_view kBinaryTypes = "&output_format_native_encode_types_in_binary_format=1";

// Whether the server refused kBinaryTypes as a setting it does not know (UNKNOWN_SETTING): it is
// older than the setting, and refused before running anything.
inline bool refused_binary_types(const Connection& conn, Connection::Outcome outcome) {
    if (outcome != Connection::Outcome::kServerError) return false;
    const std::string_view text = conn.error_text();
    return (text.find("Code: 115") != std::string_view::npos || text.find("UNKNOWN_SETTING") != std::string_view::npos) &&
           text.find("output_format_native_encode_types_in_binary_format") != std::string_view::npos;
}

// Turns a failed exchange into the matching exception (true for kOk).
bool check_outcome(Client* c, Connection& conn, Connection::Outcome outcome, const Request& request);

}  // namespace client
