// ClickHouse Native-format codec: the binary block format that the client receives for every result
// and sends for every insert.
#pragma once

#include <Python.h>

#include "cursor.hpp"
#include "types.hpp"
#include "values.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace native {

// Decodes a Native body (any number of blocks) fed in pieces as it arrives, appending one tuple per
// row to `rows` (a list) block by block, its values made of `classes`. Needs the GIL.
class StreamDecoder {
public:
    StreamDecoder(PyObject* rows, Classes& classes);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Decodes the whole blocks at the front of `bytes`; `used` says how many bytes they took (the
    // caller drops them and feeds the rest again with what follows). With `last`, `bytes` is all that
    // is left of the body and must be whole blocks. false with a Python exception set on malformed or
    // truncated data or an unsupported type (the error names it); `used` then tells where the block at
    // fault starts. Rows of earlier blocks stay in `rows`, not yet known to the cyclic collector: the
    // caller drops them, unseen by Python code. After a successful last feed they are tracked.
    bool feed(std::string_view bytes, bool last, size_t& used);

    // The column types of the body come in the binary encoding (the client asked the server for it:
    // then DateTime keeps its zone); they are turned into text.
    void set_binary_types(bool on) { binary_types_ = on; }

    // The column names and type texts of the first block (also when it has 0 rows), appended to the
    // two lists.
    bool header(PyObject* names, PyObject* types) const;

private:
    struct Column;
    enum class Extent { kWhole, kPartial, kUnsound };

    Extent measure(std::string_view bytes, size_t& size);
    const Column* column(size_t k, std::string_view type_text);
    bool block(Cursor& c);
    bool type_text(Cursor& c, std::string_view& text);
    bool assemble(size_t ncols, size_t nrows);
    void track_rows();

    PyObject* rows_;
    Py_ssize_t start_;  // rows before this index were not ours
    Classes& classes_;
    std::vector<Column> columns_;
    bool have_header_ = false;
    bool binary_types_ = false;
    std::string binary_text_;  // the text of the type read last, when the types come binary
    std::vector<Values> values_;  // one buffer per column, reused from block to block
};

// The whole of a complete body at once; on failure nothing is left in `rows`.
bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types, Classes& classes,
            bool binary_types = false);

// Encodes `rows` (any iterable of sequences, consumed once) as one Native body for the given columns. A
// value that does not fit its column raises (TypeError/ValueError/OverflowError) naming the row index and
// the column; then `out` must not be sent. Needs the GIL.
bool encode(PyObject* rows, const std::vector<std::string>& names, const std::vector<std::string>& types,
            std::string& out, Classes& classes);

}  // namespace native
