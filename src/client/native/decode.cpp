// native::decode: a whole Native body (a sequence of blocks) into row tuples.
#include "codec.hpp"
#include "errors.hpp"
#include "gc_pause.hpp"
#include "reader.hpp"
#include "values.hpp"

#include <memory>
#include <new>

namespace native {
namespace {

struct Column {
    std::string type_text;
    std::unique_ptr<Type> type;
    bool atomic;  // its values can never hold a reference cycle
};

class BodyDecoder {
public:
    BodyDecoder(std::string_view body, PyObject* rows, const Progress* progress)
        : c_(body.data(), body.data() + body.size()),
          begin_(body.data()),
          progress_(progress),
          rows_(rows),
          start_(PyList_GET_SIZE(rows)) {}

    // Rows are appended as each block is read; on failure they are taken out again, so the caller
    // never sees a part of the result.
    bool run(PyObject* names_out, PyObject* types_out) {
        if (!names_ || !types_) return false;
        while (!c_.at_end()) {
            if (!block()) {
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyList_SetSlice(rows_, start_, PY_SSIZE_T_MAX, nullptr);
                PyErr_Restore(type, value, tb);
                return false;
            }
            if (progress_) progress_->done_before(progress_->context, static_cast<size_t>(c_.p - begin_));
        }
        return extend(names_out, names_.get()) && extend(types_out, types_.get());
    }

private:
    Cursor c_;
    const char* begin_;
    const Progress* progress_;
    PyObject* rows_;
    Py_ssize_t start_;
    std::vector<Column> columns_;
    bool have_header_ = false;
    vs::Ref names_ = vs::Ref::steal(PyList_New(0));
    vs::Ref types_ = vs::Ref::steal(PyList_New(0));
    std::vector<Values> values_;  // one buffer per column, reused from block to block

    static bool extend(PyObject* list, PyObject* items) {
        Py_ssize_t end = PyList_GET_SIZE(list);
        return PyList_SetSlice(list, end, end, items) == 0;
    }

    bool block() {
        uint64_t ncols, nrows;
        if (!c_.varint(ncols) || !c_.varint(nrows)) return false;
        if (have_header_ && ncols != columns_.size()) {
            PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their number of columns");
            return false;
        }
        // Each column has at least a name and a type length, each row at least a byte per column.
        if (!c_.need_values(ncols) || !c_.need_values(ncols * 2) || !c_.need_values(ncols ? nrows : 0)) return false;
        if (ncols == 0 && nrows != 0) {
            PyErr_SetString(PyExc_ValueError, "malformed Native data: rows without columns");
            return false;
        }
        values_.resize(ncols);
        for (size_t k = 0; k < ncols; ++k) {
            const char *name, *type_text;
            size_t name_len, type_len;
            if (!c_.bytes(name, name_len) || !c_.bytes(type_text, type_len)) return false;
            std::string_view type_sv(type_text, type_len);
            if (!have_header_) {
                if (!add_header(name, name_len, type_sv)) return false;
            } else if (columns_[k].type_text != type_sv) {
                PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their column types");
                return false;
            }
            values_[k].reset(nrows);
            if (nrows == 0) continue;
            const Type& type = *columns_[k].type;
            if (!read_prefix(c_, type) || !read_column(c_, type, nrows, values_[k].data())) {
                add_context("column '%s' (%s)", std::string(name, name_len).c_str(), columns_[k].type_text.c_str());
                return false;
            }
        }
        have_header_ = true;
        return nrows == 0 || assemble(ncols, nrows);
    }

    // Row tuples, built one row at a time from the column buffers so that each tuple is touched once.
    bool assemble(size_t ncols, size_t nrows) {
        bool atomic = true;
        for (const auto& col : columns_) atomic = atomic && col.atomic;
        for (size_t i = 0; i < nrows; ++i) {
            PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(ncols));
            if (!row) return false;
            for (size_t k = 0; k < ncols; ++k) {
                PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(k), values_[k][i]);
                values_[k][i] = nullptr;
            }
            // No cycle can run through a tuple of plain values; keep it away from the collector.
            if (atomic) PyObject_GC_UnTrack(row);
            int failed = PyList_Append(rows_, row);
            Py_DECREF(row);
            if (failed) return false;
        }
        return true;
    }

    bool add_header(const char* name, size_t name_len, std::string_view type_text) {
        Column col;
        col.type_text = std::string(type_text);
        vs::Ref name_obj = vs::Ref::steal(PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(name_len), "surrogateescape"));
        vs::Ref type_obj = vs::Ref::steal(
            PyUnicode_DecodeUTF8(type_text.data(), static_cast<Py_ssize_t>(type_text.size()), "surrogateescape"));
        if (!name_obj || !type_obj || PyList_Append(names_.get(), name_obj.get()) < 0 ||
            PyList_Append(types_.get(), type_obj.get()) < 0)
            return false;
        col.type = parse_type(type_text);
        if (!col.type) {
            add_context("column %R", name_obj.get());
            return false;
        }
        col.atomic = is_atomic(*col.type);
        columns_.push_back(std::move(col));
        return true;
    }
};

}  // namespace

bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types, const Progress* progress) {
    if (!PyList_Check(rows) || !PyList_Check(names) || !PyList_Check(types)) {
        PyErr_SetString(PyExc_TypeError, "native::decode needs three lists");
        return false;
    }
    GcPause pause;
    try {
        return BodyDecoder(body, rows, progress).run(names, types);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace native
