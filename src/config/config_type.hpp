// The ClickHouseConfig type: an immutable record of connection settings, compared and hashed by value.
#pragma once
#include "fields.hpp"

namespace config {

struct Config {
    PyObject_HEAD
    PyObject* fields[kFieldCount];
};

// The ClickHouseConfig type of `module`, as a new reference; nullptr with an exception set.
PyObject* make_config_type(PyObject* module);

}  // namespace config
