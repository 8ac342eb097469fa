// Adds where an error happened (column, row) to the message of the exception that is set, keeping its
// type, so that a caller sees e.g. "row 3, column 'price' (Decimal(9, 2)): ...".
#pragma once
#include <Python.h>

namespace native {

// Prefixes the pending exception's message with `context` (a printf-style format); the original
// exception becomes the new one's __cause__. MemoryError is left alone.
void add_context(const char* format, ...);

}  // namespace native
