// The generic column readers and writers: each call goes to the family of the column's type.
#include "column.hpp"

#include <algorithm>

namespace native {

// Always returns false, so a reader can end with `return malformed(...)`.
bool malformed(const char* what) {
    PyErr_Format(PyExc_ValueError, "malformed Native data: %s", what);
    return false;
}

bool refuse(PyObject* value, const char* expected) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", expected, vs::type_name(value));
    return false;
}

bool out_of_range(PyObject* value, const Type& t) {
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", value, t.text.c_str());
    return false;
}

bool refuse_none(const Type& t) {
    PyErr_Format(PyExc_TypeError, "None is not allowed in a %s column (only in Nullable)", t.text.c_str());
    return false;
}

// Sets `bad` to 0 so that the error is reported against the first row of the column.
bool cannot_write(const Type& t, size_t& bad) {
    bad = 0;
    PyErr_Format(PyExc_TypeError, "cannot write %s", t.text.c_str());
    return false;
}

// Returns an int without creating a new one, and otherwise calls the object's __index__. None, and
// objects whose type has no nb_index (float, str), are refused with TypeError before any call.
// Returns null with an exception set on failure.
vs::Ref as_index(PyObject* value) {
    if (PyLong_Check(value)) return vs::Ref::borrow(value);
    if (value == Py_None || !Py_TYPE(value)->tp_as_number || !Py_TYPE(value)->tp_as_number->nb_index) {
        refuse(value, "int");
        return nullptr;
    }
    return vs::Ref::steal(PyNumber_Index(value));
}

// Offsets must never decrease. For example, 2, 2, 5 gives rows of 2, 0 and 3 elements and a total
// of 5. The cursor moves past the offsets only after all of them are checked. The total then goes
// through need_values like every other count read from the data.
bool read_offsets(Cursor& c, size_t n, std::vector<uint64_t>& offsets, uint64_t& total) {
    if (!c.need(n * 8)) return false;
    offsets.resize(n);
    uint64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = load<uint64_t>(c.p + i * 8);
        if (v < prev) return malformed("array offsets decrease");
        offsets[i] = prev = v;
    }
    c.p += n * 8;
    total = n ? offsets[n - 1] : 0;
    return c.need_values(total);
}

// Unlike read_offsets, only the last offset is loaded and the order of the offsets is not checked.
bool skip_offsets(Cursor& c, uint64_t n, uint64_t& total) {
    if (!c.need_values(n) || !c.need(n * 8)) return false;
    total = n ? load<uint64_t>(c.p + (n - 1) * 8) : 0;
    c.p += n * 8;
    return true;
}

// upper_bound finds the first offset greater than j. With offsets 2, 2, 5: j = 1 gives row 0, and
// j = 2 or j = 4 gives row 2, skipping the empty row 1.
size_t owner_row(const std::vector<uint64_t>& offsets, size_t j) {
    return static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), j) - offsets.begin());
}

// A family without its own prefix reader recurses into its children in order. This way, every
// nested prefix is consumed before any column data.
bool read_prefix(Cursor& c, const Type& t) {
    if (t.family->read_prefix) return t.family->read_prefix(c, t);
    for (const auto& child : t.children)
        if (!read_prefix(c, *child)) return false;
    return true;
}

bool read_column(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    return t.family->read(c, t, n, out, nulls);
}

void write_prefix(Out& out, const Type& t) {
    if (t.family->write_prefix) return t.family->write_prefix(out, t);
    for (const auto& child : t.children) write_prefix(out, *child);
}

namespace {

// grow() reserves the whole column at once, and each converter writes its value in place. Null
// rows keep the zero bytes, None is refused unless the family takes it, and `bad` gets the row
// index of the first failure.
bool write_fixed(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t* nulls) {
    const Converter convert = t.family->put;
    const size_t width = static_cast<size_t>(t.fixed);
    char* dst = out.grow(n * width);
    for (size_t i = 0; i < n; ++i, dst += width) {
        // `dst` stays valid: nothing else grows the body during this loop.
        if (nulls && nulls[i]) continue;  // the zero bytes that grow() put there
        PyObject* v = values[i];
        if (v == Py_None && !t.family->takes_none) {
            bad = i;
            return refuse_none(t);
        }
        if (!convert(t, v, dst)) {
            bad = i;
            return false;
        }
    }
    return true;
}

}  // namespace

// Families with a per-value converter take the fixed-width path. Families with neither a converter
// nor a writer raise TypeError.
bool write_column(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t* nulls) {
    if (t.family->put) return write_fixed(out, t, values, n, bad, nulls);
    if (t.family->write) return t.family->write(out, t, values, n, bad, nulls);
    return cannot_write(t, bad);
}

}  // namespace native
