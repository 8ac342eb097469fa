// Streams of a statement's rows: ClickHouseClient.iter_rows and iter_blocks return a RowStream, which
// holds the client (its _lock) from the call until the stream ends, and pulls the response block by
// block as it is read, so that about one block is held in memory whatever the result's size.
#pragma once
#include "client_type.hpp"

namespace client {

// Makes the RowStream type in the module's state and binds it; false with an exception set.
bool ready_row_stream_type(PyObject* module);

// Sends `sql` and returns a stream of its rows (or blocks); `eager`: with the first block already
// read, so that errors that come before any row are raised here. `origin_thread` is the thread the client counts
// as busy with the stream (the caller's, or an event loop's for the asynchronous stream), and
// `origin_task` (a new reference, or nullptr) the asyncio task that opened it.
PyObject* open_stream(Client* c, PyObject* sql, PyObject* params, PyObject* settings, PyObject* query_id, bool blocks, unsigned long origin_thread,
                      PyObject* origin_task, bool eager);

// Ends the stream open on `c`, if any: at once when it is not being read, else as soon as its reader
// is back. `why` (static text, or nullptr) is raised to a later read; `own_only` ends it only when
// the calling thread and asyncio task opened it. Returns whether a stream was ended; -1 on error.
int end_client_stream(Client* c, const char* why, bool own_only);

// Ends a stream (a RowStream) from outside it, as end_client_stream does for the client's own.
void end_stream_object(PyObject* stream, const char* why);

// The asyncio task running on this thread, or None (a new reference; nullptr with an exception set).
PyObject* current_task();

// The methods, for the client type.
PyObject* op_iter_rows(vs::Function* f, vs::Args a);
PyObject* op_iter_blocks(vs::Function* f, vs::Args a);
PyObject* op_end_stream(vs::Function* f, vs::Args a);

}  // namespace client
