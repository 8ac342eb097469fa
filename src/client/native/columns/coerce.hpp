// The values of the families whose Python values are instances of a standard-library class (UUID,
// IPv4, IPv6): an instance, or a str that the class reads.
#pragma once
#include <support.hpp>

namespace native {

// `value` itself when it is an instance of `cls`, else cls(value) for a str; TypeError naming
// `expected` for anything else. nullptr with an exception set (also when cls is null: its import failed).
vs::Ref coerce(PyObject* value, PyObject* cls, const char* expected);

}  // namespace native
