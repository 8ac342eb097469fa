// Python values written as ClickHouse SQL literals, for the %(name)s parameters of a statement.
#pragma once
#include "state.hpp"

#include <support.hpp>

#include <string>

namespace client {

// Imports what rendering needs (datetime's C interface, Decimal, UUID) into the module's state; false
// with an exception set.
bool ready_literals(State& s);

// Appends the literal for `value` to `out` (UTF-8). A type without a literal form raises TypeError
// naming `name` (the parameter) and the type; a value the server would not read back exactly raises
// OverflowError (int) or ValueError (date, datetime) naming `name`; false with an exception set.
bool append_literal(const State& s, std::string& out, PyObject* value, PyObject* name);

}  // namespace client
