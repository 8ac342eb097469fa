// AsyncRowStream: a RowStream for asyncio (ClickHouseClient.aiter_rows and aiter_blocks). Each block
// is read by the blocking RowStream on a worker thread of the running loop's default executor, so
// the loop never waits on the network; the rows of a block are then given out on the loop's thread
// without a thread hand-off each.
#pragma once
#include "client_type.hpp"

namespace client {

// Makes the AsyncRowStream type and the type of its awaited steps; false with an exception set.
bool ready_async_stream_types(PyObject* module);

PyObject* op_aiter_rows(vs::Function* f, vs::Args a);
PyObject* op_aiter_blocks(vs::Function* f, vs::Args a);

}  // namespace client
