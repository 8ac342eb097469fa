// Array(T): offsets, then the elements of all rows as one column of T; list values.
#include "native/columns/families.hpp"
#include "native/columns/sequences.hpp"

namespace native {

namespace {

// str, bytes and bytearray pass PySequence_Check, and dict is also listed. All of them are
// refused, so a string is never written as an array of its characters.
bool is_text_like(PyObject* v) { return PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v); }

}  // namespace

// Concatenates every row's items into one flat run, with the cumulative end of each row as its
// offset. For example, [[1, 2], [], [3]] gives items 1, 2, 3 and offsets 2, 2, 3. None and
// non-sequences stop the loop, with `bad` set to the row.
bool flatten_sequences(const Type& t, PyObject* const* values, size_t n, Flat& flat, size_t& bad) {
    flat.offsets.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        if (is_text_like(v) || !PySequence_Check(v)) {
            bad = i;
            PyErr_Format(PyExc_TypeError, "expected a list or tuple, got %s", vs::type_name(v));
            return false;
        }
        vs::Ref seq = vs::Ref::steal(PySequence_Fast(v, "expected a sequence"));
        if (!seq) {
            bad = i;
            return false;
        }
        Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.get());
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        for (Py_ssize_t j = 0; j < len; ++j) flat.items.push(items[j]);
        flat.offsets.push_back(flat.items.size());
    }
    return true;
}

namespace {

bool parse_array(TypeParser& p, Type& t) { return p.eat('(') && p.child(t) && p.eat(')'); }

bool read_array(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    std::vector<uint64_t> offsets;
    uint64_t total;
    if (!read_offsets(c, n, offsets, total)) return false;
    Values items(total);
    // All rows' elements are read as one child column of `total` values, and then split into lists
    // by the offsets.
    if (!read_column(c, *t.children[0], total, items.data())) return false;
    uint64_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t end = offsets[i];
        PyObject* list = built(PyList_New(static_cast<Py_ssize_t>(end - start)));
        if (!list) return false;
        for (uint64_t j = start; j < end; ++j) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(j - start), items[j]);
            // PyList_SET_ITEM takes over the reference, so the slot is cleared to leave `items`
            // holding nothing the list now owns.
            items[j] = nullptr;
        }
        out[i] = list;
        start = end;
    }
    return true;
}

bool skip_array(Cursor& c, const Type& t, uint64_t n) {
    uint64_t total;
    return skip_offsets(c, n, total) && skip_column(c, *t.children[0], total);
}

bool write_array(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    Flat flat;
    if (!flatten_sequences(t, values, n, flat, bad)) return false;
    // The offsets go out before the elements, as raw 8-byte values in the order the reader
    // expects.
    out.put(flat.offsets.data(), flat.offsets.size() * 8);
    size_t inner_bad = 0;
    if (!write_column(out, *t.children[0], flat.items.data(), flat.items.size(), inner_bad)) {
        // The child reports an index into the flattened items, and owner_row maps it back to the
        // row that held it.
        bad = owner_row(flat.offsets, inner_bad);
        return false;
    }
    return true;
}

// Only a list is walked. Its elements are tracked only when the item type is not atomic.
void track_array(PyObject* value, const Type& t) {
    if (!PyList_Check(value)) return;
    track(value);
    const Type& item = *t.children[0];
    if (is_atomic(item)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) track_built(PyList_GET_ITEM(value, i), item);
}

}  // namespace

const Family kArray{.parse = parse_array,
                    .read = read_array,
                    .write = write_array,
                    .skip = skip_array,
                    .track = track_array,
                    .atomic = Atomic::kNo};

}  // namespace native
