// The operations of ClickHouseClient, each run under the client's lock.
#pragma once
#include "client_type.hpp"

namespace client {

PyObject* op_execute(vs::Function*, vs::Args a);
PyObject* op_query(vs::Function*, vs::Args a);
PyObject* op_fetch_one(vs::Function*, vs::Args a);
PyObject* op_insert(vs::Function*, vs::Args a);
PyObject* op_close(vs::Function*, vs::Args a);

}  // namespace client
