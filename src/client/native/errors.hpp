// Adds where an error happened (column, row) to the message of the exception that is set, keeping its
// type, so that a caller sees e.g. "row 3, column 'price' (Decimal(9, 2)): ...".
#pragma once
#include <Python.h>

namespace native {

// Replaces the pending exception with one of the same class whose message is prefixed with
// `context` (a printf-style format). MemoryError, and classes that cannot be built from a message
// alone, are left as they are.
void add_context(const char* format, ...);

}  // namespace native
