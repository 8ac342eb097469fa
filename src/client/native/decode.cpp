// native::decode: a whole Native body (a sequence of blocks) into row tuples.
#include "codec.hpp"
#include "errors.hpp"
#include "gc_pause.hpp"
#include "reader.hpp"
#include "values.hpp"

#include <memory>

namespace native {
namespace {

struct Column {
    std::string type_text;
    std::unique_ptr<Type> type;
};

// A tuple none of whose items can take part in a cycle can never be part of one: leave it out of the
// collector's lists, as the collector itself would do on its next pass.
void untrack_if_atomic(PyObject* tuple) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (PyObject_IS_GC(item) && PyObject_GC_IsTracked(item)) return;
    }
    PyObject_GC_UnTrack(tuple);
}

class BodyDecoder {
public:
    explicit BodyDecoder(std::string_view body) : c_(body.data(), body.data() + body.size()) {}

    bool run() {
        if (!names_ || !types_) return false;
        while (!c_.at_end())
            if (!block()) return false;
        return true;
    }

    // Hands the results over only once the whole body has been read.
    bool deliver(PyObject* rows_out, PyObject* names_out, PyObject* types_out) {
        vs::Ref batch = vs::Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows_.size())));
        if (!batch) return false;
        for (size_t i = 0; i < rows_.size(); ++i) {
            PyList_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(i), rows_[i]);
            rows_[i] = nullptr;
        }
        rows_.forget();
        Py_ssize_t end = PyList_GET_SIZE(rows_out);
        Py_ssize_t names_end = PyList_GET_SIZE(names_out);
        Py_ssize_t types_end = PyList_GET_SIZE(types_out);
        if (PyList_SetSlice(rows_out, end, end, batch.get()) < 0) return false;
        if (PyList_SetSlice(names_out, names_end, names_end, names_.get()) < 0 ||
            PyList_SetSlice(types_out, types_end, types_end, types_.get()) < 0) {
            PyList_SetSlice(rows_out, end, PY_SSIZE_T_MAX, nullptr);
            PyList_SetSlice(names_out, names_end, PY_SSIZE_T_MAX, nullptr);
            return false;
        }
        return true;
    }

private:
    Cursor c_;
    std::vector<Column> columns_;
    bool have_header_ = false;
    vs::Ref names_ = vs::Ref::steal(PyList_New(0));
    vs::Ref types_ = vs::Ref::steal(PyList_New(0));
    Values rows_;

    bool block() {
        uint64_t ncols, nrows;
        if (!c_.varint(ncols) || !c_.varint(nrows)) return false;
        if (have_header_ && ncols != columns_.size()) {
            PyErr_SetString(PyExc_ValueError, "malformed Native data: blocks differ in their number of columns");
            return false;
        }
        // Each column has at least a name and a type length, each row at least a byte per column.
        if (!c_.need_values(ncols * 2) || !c_.need_values(ncols ? nrows : 0)) return false;
        if (ncols == 0 && nrows != 0) {
            PyErr_SetString(PyExc_ValueError, "malformed Native data: rows without columns");
            return false;
        }
        size_t base = rows_.size();
        if (nrows) {
            rows_.grow(base + nrows);
            for (size_t i = base; i < base + nrows; ++i)
                if (!(rows_[i] = PyTuple_New(static_cast<Py_ssize_t>(ncols)))) return false;
        }
        Values values(nrows);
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
            if (nrows == 0) continue;
            const Type& type = *columns_[k].type;
            if (!read_prefix(c_, type) || !read_column(c_, type, nrows, values.data())) {
                add_context("column '%s' (%s)", std::string(name, name_len).c_str(), columns_[k].type_text.c_str());
                return false;
            }
            for (size_t i = 0; i < nrows; ++i) {
                PyTuple_SET_ITEM(rows_[base + i], static_cast<Py_ssize_t>(k), values[i]);
                values[i] = nullptr;
            }
        }
        for (size_t i = base; i < base + nrows; ++i) untrack_if_atomic(rows_[i]);
        have_header_ = true;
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
        columns_.push_back(std::move(col));
        return true;
    }
};

}  // namespace

bool decode(std::string_view body, PyObject* rows, PyObject* names, PyObject* types) {
    if (!PyList_Check(rows) || !PyList_Check(names) || !PyList_Check(types)) {
        PyErr_SetString(PyExc_TypeError, "native::decode needs three lists");
        return false;
    }
    GcPause pause;
    BodyDecoder decoder(body);
    return decoder.run() && decoder.deliver(rows, names, types);
}

}  // namespace native
