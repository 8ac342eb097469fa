#include "operations.hpp"

namespace client {

namespace {
PyObject* not_yet() {
    PyErr_SetString(PyExc_NotImplementedError, "ClickHouseClient operations are being built");
    return nullptr;
}
}  // namespace

PyObject* op_execute(vs::Function*, vs::Args) { return not_yet(); }
PyObject* op_query(vs::Function*, vs::Args) { return not_yet(); }
PyObject* op_fetch_one(vs::Function*, vs::Args) { return not_yet(); }
PyObject* op_insert(vs::Function*, vs::Args) { return not_yet(); }
PyObject* op_close(vs::Function*, vs::Args a) {
    Client* c = reinterpret_cast<Client*>(a[0]);
    delete c->connection;
    c->connection = nullptr;
    Py_RETURN_NONE;
}

}  // namespace client
