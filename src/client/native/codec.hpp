// ClickHouse Native-format codec: the binary block format that the client receives for every result
// and sends for every insert.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

namespace native {

// Decodes a complete Native-format response body (any number of blocks). Appends one tuple per row to
// `rows` (a list). `names` and `types` (lists) receive the column names and type texts of the first block
// (also when it has 0 rows). Returns false with a Python exception set on error: malformed or truncated
// data, or an unsupported type (the error names it). Nothing is half-returned. Needs the GIL.
// `progress`, if given, is told after each whole block how far the body has been read; the decoder
// never looks at the bytes before that offset again, so the caller may release them.
struct Progress {
    void (*done_before)(void* context, size_t offset);
    void* context;
};
bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types,
            const Progress* progress = nullptr);

// Encodes `rows` (any iterable of sequences, consumed once) as one Native body for the given columns. A
// value that does not fit its column raises (TypeError/ValueError/OverflowError) naming the row index and
// the column; then `out` must not be sent. Needs the GIL.
bool encode(PyObject* rows, const std::vector<std::string>& names, const std::vector<std::string>& types,
            std::string& out);

}  // namespace native
