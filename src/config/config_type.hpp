// The ClickHouseConfig type: an immutable record of connection settings, compared and hashed by value.
#pragma once
#include "fields.hpp"

namespace config {

struct Config {
    PyObject_HEAD
    PyObject* fields[kFieldCount];
};

extern PyTypeObject ConfigType;

}  // namespace config
