// Converting one Python value into the raw bytes of a fixed-width column value, by the column's type.
// Each converter writes fixed_width(t) bytes at dst, or sets TypeError/ValueError/OverflowError saying
// why the value does not fit (the caller adds the row and column).
#pragma once
#include "types.hpp"

namespace native {

using Converter = bool (*)(const Type& t, PyObject* value, char* dst);

// The converter of a fixed-width scalar type; nullptr for variable-width and compound types.
Converter converter_for(const Type& t);

// The UTF-8 bytes of a str, or the bytes of a bytes-like value, for String and FixedString.
// `keep` holds whatever owns the bytes until the caller is done with them.
bool text_bytes(PyObject* value, const char*& data, size_t& len, vs::Ref& keep);

}  // namespace native
