// native::StreamDecoder: a Native body (a sequence of blocks), fed as it arrives, into row tuples.
#include "codec.hpp"
#include "columns/binary_values.hpp"
#include "errors.hpp"
#include "reader.hpp"
#include "skip.hpp"
#include "tracking.hpp"
#include "values.hpp"

#include <new>

namespace native {

// Holds what the first block said of one column, so later blocks can be checked against it and
// decoded with it.
struct StreamDecoder::Column {
    // The type text exactly as received; later blocks are compared with it byte for byte.
    std::string type_text;
    std::unique_ptr<Type> type;
    // Set only from the first block that decodes this column; stays null for a column whose block
    // never came whole.
    vs::Ref name;
    bool atomic;  // its values can never hold a reference cycle
};

// start_ records how many rows the list held before, so tracking touches only the rows this
// decoder appends.
StreamDecoder::StreamDecoder(PyObject* rows, Classes& classes)
    : rows_(rows), start_(PyList_GET_SIZE(rows)), classes_(classes) {}
// This form has no rows list; feed_block supplies one on each call.
StreamDecoder::StreamDecoder(Classes& classes) : rows_(nullptr), start_(0), classes_(classes) {}
StreamDecoder::~StreamDecoder() = default;

// Measures each block without building values, then decodes it for real. used counts only the
// bytes of blocks actually decoded. For example, with one whole block A and half of block B, A is
// decoded, used = size(A), and true is returned so that the caller can feed B's bytes again with
// more.
bool StreamDecoder::feed(std::string_view bytes, bool last, size_t& used) {
    used = 0;
    try {
        while (used < bytes.size()) {
            const std::string_view rest = bytes.substr(used);
            size_t size = 0;
            const Extent extent = measure(rest, size);
            // Without last, a partial block just waits for more bytes. With last, no more will
            // come, so it is decoded in order to raise the truncation error.
            if (extent == Extent::kPartial && !last) return true;
            // A block that is not whole (or not sound) is decoded all the same: that fails with the
            // error that says what is wrong with it.
            Cursor c(rest.data(), rest.data() + (extent == Extent::kWhole ? size : rest.size()));
            if (!block(c)) return false;
            // used advances by what block() read, not by the measured size.
            used += static_cast<size_t>(c.p - rest.data());
        }
        // Rows are handed to the collector only once the last bytes have been fed.
        if (last) track_rows();
        return true;
    } catch (const std::bad_alloc&) {
        // Allocation failures in the C++ containers become a Python MemoryError instead of
        // escaping as a C++ exception.
        PyErr_NoMemory();
        return false;
    }
}

// Decodes at most one block into the rows list given on each call; rows_ and start_ are pointed
// there again every time.
bool StreamDecoder::feed_block(std::string_view bytes, bool last, PyObject* rows, size_t& used, bool track) {
    used = 0;
    // Empty input leaves used at 0 and does nothing.
    if (bytes.empty()) return true;
    rows_ = rows;
    start_ = PyList_GET_SIZE(rows);
    try {
        size_t size = 0;
        const Extent extent = measure(bytes, size);
        if (extent == Extent::kPartial && !last) return true;
        Cursor c(bytes.data(), bytes.data() + (extent == Extent::kWhole ? size : bytes.size()));
        if (!block(c)) return false;
        used = static_cast<size_t>(c.p - bytes.data());
        // atomic_ is set here so that track_row works even when track is false and the caller
        // tracks rows itself.
        atomic_ = atomic_rows();
        if (track) track_rows();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool StreamDecoder::header(PyObject* names, PyObject* types) const {
    for (const Column& col : columns_) {
        if (!col.name) break;  // the columns of a block that never came whole
        vs::Ref type = vs::Ref::steal(
            PyUnicode_DecodeUTF8(col.type_text.data(), static_cast<Py_ssize_t>(col.type_text.size()), "surrogateescape"));
        if (!type || PyList_Append(names, col.name.get()) < 0 || PyList_Append(types, type.get()) < 0) return false;
    }
    return true;
}

// The column of index k as the block at hand names it: parsed when first seen, and compared with what
// the first block said afterwards.
const StreamDecoder::Column* StreamDecoder::column(size_t k, std::string_view type_text) {
    // Columns already known are checked by exact text equality.
    if (k < columns_.size()) {
        if (columns_[k].type_text == type_text) return &columns_[k];
        PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their column types");
        return nullptr;
    }
    // Once a first block is complete, a column index past the known ones means a later block has
    // more columns.
    if (have_header_) {
        PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their number of columns");
        return nullptr;
    }
    Column col;
    col.type_text = std::string(type_text);
    col.type = parse_type(type_text, classes_);
    if (!col.type) return nullptr;
    if (binary_types_) mark_binary_types(*col.type);
    col.atomic = is_atomic(*col.type);
    // push_back may reallocate columns_, so a returned pointer is valid only until another column
    // is added.
    columns_.push_back(std::move(col));
    return &columns_.back();
}

StreamDecoder::Extent StreamDecoder::measure(std::string_view bytes, size_t& size) {
    // Makes a dry run over one block: headers are read, and the column data is skipped rather than
    // decoded. New columns are registered through column(), so the first block's types are parsed
    // here.
    Cursor c(bytes.data(), bytes.data() + bytes.size());
    uint64_t ncols, nrows;
    bool ok = c.varint(ncols) && c.varint(nrows);
    for (uint64_t k = 0; ok && k < ncols; ++k) {
        const char* name;
        size_t name_len;
        std::string_view type;
        const Column* col = nullptr;
        ok = c.bytes(name, name_len) && type_text(c, type) && (col = column(static_cast<size_t>(k), type)) != nullptr &&
             (nrows == 0 || (read_prefix(c, *col->type) && skip_column(c, *col->type, nrows)));
    }
    if (ok) {
        size = static_cast<size_t>(c.p - bytes.data());
        return Extent::kWhole;
    }
    // The error from the dry run is dropped: hit_end alone tells a block cut short apart from one
    // that makes no sense. An unsound block is then decoded by the caller to raise the real error.
    PyErr_Clear();
    return c.hit_end() ? Extent::kPartial : Extent::kUnsound;
}

bool StreamDecoder::type_text(Cursor& c, std::string_view& text) {
    // Text types are viewed in place within the body.
    if (!binary_types_) {
        const char* p;
        size_t n;
        if (!c.bytes(p, n)) return false;
        text = {p, n};
        return true;
    }
    // Binary types are rendered into binary_text_, a member buffer, so the view stays valid only
    // until the next call.
    if (!read_binary_type(c, binary_text_)) return false;
    text = binary_text_;
    return true;
}

bool StreamDecoder::block(Cursor& c) {
    uint64_t ncols, nrows;
    if (!c.varint(ncols) || !c.varint(nrows)) return false;
    if (have_header_ && ncols != columns_.size()) {
        PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their number of columns");
        return false;
    }
    // Each column has at least a name and a type length, each row at least a byte per column.
    if (!c.need_values(ncols) || !c.need_values(ncols * 2) || !c.need_values(ncols ? nrows : 0)) return false;
    // Rows without columns could not be turned into tuples.
    if (ncols == 0 && nrows != 0) {
        PyErr_SetString(PyExc_ValueError, "malformed Native data: rows without columns");
        return false;
    }
    values_.resize(ncols);
    for (size_t k = 0; k < ncols; ++k) {
        const char* name;
        size_t name_len;
        std::string_view text;
        if (!c.bytes(name, name_len)) return false;
        if (!type_text(c, text)) {
            add_context("column '%s'", std::string(name, name_len).c_str());
            return false;
        }
        vs::Ref name_obj =
            vs::Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(name_len), "surrogateescape"));
        if (!name_obj) return false;
        // column() hands back a const pointer into columns_, which this decoder owns, so casting
        // it for writing is allowed.
        Column* col = const_cast<Column*>(column(k, text));
        if (!col) {
            add_context("column %R", name_obj.get());
            return false;
        }
        // Later blocks' names are ignored; only the first block's names reach header().
        if (!have_header_) col->name = name_obj;
        // Each column buffer is reset for this block's rows, even when there are none, so no stale
        // values carry over.
        values_[k].reset(nrows);
        if (nrows == 0) continue;
        const Type& type = *col->type;
        if (!read_prefix(c, type) || !read_column(c, type, nrows, values_[k].data())) {
            add_context("column '%s' (%s)", std::string(name, name_len).c_str(), col->type_text.c_str());
            return false;
        }
    }
    // have_header_ is set only after a whole block's columns are read, so a first block that fails
    // leaves unnamed columns behind, and header() stops at them.
    have_header_ = true;
    return nrows == 0 || assemble(ncols, nrows);
}

// Row tuples, built one row at a time from the column buffers so that each tuple is touched once.
bool StreamDecoder::assemble(size_t ncols, size_t nrows) {
    // Each value reference moves into its tuple, and its slot is nulled so the column buffer does
    // not release it a second time.
    for (size_t i = 0; i < nrows; ++i) {
        PyObject* row = built(PyTuple_New(static_cast<Py_ssize_t>(ncols)));
        if (!row) return false;
        for (size_t k = 0; k < ncols; ++k) {
            PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(k), values_[k][i]);
            values_[k][i] = nullptr;
        }
        int failed = PyList_Append(rows_, row);
        // PyList_Append takes its own reference, so the row's reference is dropped whether or not
        // the append succeeded.
        Py_DECREF(row);
        if (failed) return false;
    }
    return true;
}

// The whole result is there: its containers go back to the collector (see tracking.hpp). A row of
// plain values stays untracked: no cycle can run through it.
void StreamDecoder::track_rows() {
    atomic_ = atomic_rows();
    if (atomic_) return;
    // Only the rows appended since start_ are tracked.
    for (Py_ssize_t i = start_; i < PyList_GET_SIZE(rows_); ++i) track_row(PyList_GET_ITEM(rows_, i));
}

bool StreamDecoder::atomic_rows() const {
    bool atomic = true;
    // True only when every column is atomic, and so also for zero columns.
    for (const auto& col : columns_) atomic = atomic && col.atomic;
    return atomic;
}

void StreamDecoder::track_row(PyObject* row) const {
    if (atomic_) return;
    PyObject_GC_Track(row);
    // The row is tracked first, then the values of each non-atomic column, one column at a time.
    for (size_t k = 0; k < columns_.size() && static_cast<Py_ssize_t>(k) < PyTuple_GET_SIZE(row); ++k)
        if (!columns_[k].atomic) track_built(PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(k)), *columns_[k].type);
}

bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types, Classes& classes,
            bool binary_types) {
    // All three outputs must be lists, because rows are appended to them and sliced away on
    // failure.
    if (!PyList_Check(rows) || !PyList_Check(names) || !PyList_Check(types)) {
        PyErr_SetString(PyExc_TypeError, "native::decode needs three lists");
        return false;
    }
    const Py_ssize_t start = PyList_GET_SIZE(rows);
    StreamDecoder decoder(rows, classes);
    decoder.set_binary_types(binary_types);
    size_t used;
    // One feed with last set decodes the whole body, then the names and types of the first block
    // are appended.
    if (decoder.feed(body, true, used) && decoder.header(names, types)) return true;
    // Nothing is half-returned.
    PyObject *type, *value, *tb;
    // The pending error is set aside while rows are deleted, because releasing those rows can run
    // Python code; it is then restored unchanged.
    PyErr_Fetch(&type, &value, &tb);
    // Only the rows this call appended are removed; the rows the list held before are kept.
    PyList_SetSlice(rows, start, PY_SSIZE_T_MAX, nullptr);
    PyErr_Restore(type, value, tb);
    return false;
}

}  // namespace native
