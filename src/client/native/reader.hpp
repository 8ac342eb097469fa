// Reads whole columns of a Native block into Python objects, one column at a time.
#pragma once
#include "cursor.hpp"
#include "types.hpp"

namespace native {

// Reads the state prefix that some types (LowCardinality, and the types that hold one) send ahead of
// a column's data.
bool read_prefix(Cursor& c, const Type& t);

// Reads n values of type t into out[0..n), which the caller has filled with nullptr. On success every
// entry holds a new reference; on failure some may, and the caller releases them. Where `nulls` is
// given, a set byte stands for None at that row (the data is skipped).
bool read_column(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls = nullptr);

}  // namespace native
