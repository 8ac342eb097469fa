// Tuple(T1, T2...), named or not: one column per element; tuple values.
#include "native/columns/families.hpp"
#include "native/columns/sequences.hpp"

namespace native {
namespace {

bool parse_tuple(TypeParser& p, Type& t) { return p.children(t, false); }

// One empty tuple is created per row, then each element column is read and distributed. For
// example, width 2 and n 3 give three tuples filled by two column reads.
bool read_tuple(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    size_t width = t.children.size();
    for (size_t i = 0; i < n; ++i)
        if (!(out[i] = built(PyTuple_New(static_cast<Py_ssize_t>(width))))) return false;
    Values element(n);
    for (size_t k = 0; k < width; ++k) {
        if (!read_column(c, *t.children[k], n, element.data())) return false;
        for (size_t i = 0; i < n; ++i) {
            // PyTuple_SET_ITEM steals the reference, so the slot is cleared and element does not
            // release the value as well.
            PyTuple_SET_ITEM(out[i], static_cast<Py_ssize_t>(k), element[i]);
            element[i] = nullptr;
        }
    }
    return true;
}

bool skip_tuple(Cursor& c, const Type& t, uint64_t n) {
    for (const auto& child : t.children)
        if (!skip_column(c, *child, n)) return false;
    return true;
}

bool write_tuple(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    size_t width = t.children.size();
    Flat flat;
    if (!flatten_sequences(t, values, n, flat, bad)) return false;
    for (size_t i = 0; i < n; ++i) {
        // Row lengths come from the cumulative offsets. For example, offsets [2,4,7] with width 2
        // make row 2 hold 3 items, which raises ValueError with bad set to 2.
        size_t len = flat.offsets[i] - (i ? flat.offsets[i - 1] : 0);
        if (len != width) {
            bad = i;
            PyErr_Format(PyExc_ValueError, "expected %zu items for %s, got %zu", width, t.text.c_str(), len);
            return false;
        }
    }
    std::vector<PyObject*> element(n);
    for (size_t k = 0; k < width; ++k) {
        // Row i's items start at i*width, which holds because every row was checked to have
        // exactly width items.
        for (size_t i = 0; i < n; ++i) element[i] = flat.items[i * width + k];  // held by flat
        if (!write_column(out, *t.children[k], element.data(), n, bad)) return false;
    }
    return true;
}

void track_tuple(PyObject* value, const Type& t) {
    if (!PyTuple_Check(value)) return;
    track(value);
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    // The loop is bounded by both the tuple's size and the number of children.
    for (Py_ssize_t k = 0; k < n && static_cast<size_t>(k) < t.children.size(); ++k)
        track_built(PyTuple_GET_ITEM(value, k), *t.children[static_cast<size_t>(k)]);
}

}  // namespace

const Family kTuple{.parse = parse_tuple,
                    .read = read_tuple,
                    .write = write_tuple,
                    .skip = skip_tuple,
                    .track = track_tuple,
                    .atomic = Atomic::kChildren};

}  // namespace native
