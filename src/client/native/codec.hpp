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
    // For feed_block alone: each block goes to a list of its own.
    explicit StreamDecoder(Classes& classes);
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

    // Decodes the one block at the front of `bytes`, appending its rows to `rows` (a list): a stream
    // gives them out block by block. `used` is 0 when the block is not whole yet (with `last`, `bytes`
    // must hold it whole). false with a Python exception set, as feed(). With `track` the rows are
    // handed to the collector at once; else they stay out of its sight until track_row(), so that a
    // caller who gives them out one at a time (and whose consumer drops most of them at once) spares
    // the collector the walks over a whole block's rows.
    bool feed_block(std::string_view bytes, bool last, PyObject* rows, size_t& used, bool track);

    // Hands one row that feed_block left untracked to the collector.
    void track_row(PyObject* row) const;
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
    bool atomic_rows() const;

    PyObject* rows_;
    Py_ssize_t start_;  // rows before this index were not ours
    Classes& classes_;
    std::vector<Column> columns_;
    bool have_header_ = false;
    bool atomic_ = true;  // no column's values can hold a cycle (as of the last block decoded)
    bool binary_types_ = false;
    std::string binary_text_;  // the text of the type read last, when the types come binary
    std::vector<Values> values_;  // one buffer per column, reused from block to block
};

// The whole of a complete body at once; on failure nothing is left in `rows`.
bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types, Classes& classes,
            bool binary_types = false);

// Encodes rows (any iterable of sequences, consumed once) into Native blocks as they are asked for: a
// body that is sent while it is being made. Needs the GIL.
class RowsEncoder {
public:
    // Rows per block: what a long input is cut into (the server takes any number of blocks).
    static constexpr size_t kBlockRows = 1 << 16;

    RowsEncoder(const std::vector<std::string>& names, const std::vector<std::string>& types, Classes& classes);
    ~RowsEncoder();

    // Parses the column types and takes the iterator of `rows`; false with an exception set.
    bool start(PyObject* rows);
    // Reads up to `limit` more rows and appends them to `out` as one block (none when no row came);
    // `ended` once the rows ran out. false with an exception naming the row and column of a value that
    // does not fit, or raised by the rows' iterator.
    bool next_block(std::string& out, size_t limit, bool& ended);
    // Rows in the blocks written so far.
    size_t rows_written() const;

    class Impl;  // also encode()'s

private:
    std::unique_ptr<Impl> impl_;
};

// Encodes `rows` (any iterable of sequences, consumed once) as one Native body for the given columns. A
// value that does not fit its column raises (TypeError/ValueError/OverflowError) naming the row index and
// the column; then `out` must not be sent. Needs the GIL.
bool encode(PyObject* rows, const std::vector<std::string>& names, const std::vector<std::string>& types,
            std::string& out, Classes& classes);

}  // namespace native
