// The 16 bytes of a uuid.UUID, as the UUID family writes them and the parameter literals render them.
#pragma once
#include <Python.h>

namespace native {

// The big-endian bytes of value.int; false with ValueError ("malformed UUID") when it is not an int
// of 128 bits, or with the error of the attribute lookup.
bool uuid_bytes(PyObject* value, unsigned char be[16]);

}  // namespace native
