// Map(K, V): offsets, then the keys and the values of all rows as two columns; dict values.
#include "native/columns/families.hpp"

namespace native {
namespace {

bool parse_map(TypeParser& p, Type& t) {
    // Exactly two child types, key first and value second, so children[0] is K and children[1] is
    // V.
    if (!p.eat('(') || !p.child(t) || !p.eat(',') || !p.child(t)) return false;
    return p.eat(')');
}

bool read_map(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    std::vector<uint64_t> offsets;
    uint64_t total;
    // offsets are cumulative ends. For example, [2, 2, 5] give row 0 pairs 0 and 1, row 1 none,
    // and row 2 pairs 2 to 4.
    if (!read_offsets(c, n, offsets, total)) return false;
    Values keys(total), values(total);
    // All keys of the block come before all values, each as one column of total entries.
    if (!read_column(c, *t.children[0], total, keys.data()) || !read_column(c, *t.children[1], total, values.data()))
        return false;
    uint64_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* dict = out[i] = PyDict_New();
        if (!dict) return false;
        for (uint64_t j = start; j < offsets[i]; ++j)
            if (PyDict_SetItem(dict, keys[j], values[j]) < 0) return false;
        start = offsets[i];
    }
    return true;
}

bool skip_map(Cursor& c, const Type& t, uint64_t n) {
    uint64_t total;
    return skip_offsets(c, n, total) && skip_column(c, *t.children[0], total) && skip_column(c, *t.children[1], total);
}

bool write_map(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    // keep holds each items list, so the borrowed key and value pointers stay valid until both
    // columns are written.
    std::vector<vs::Ref> keep;
    std::vector<PyObject*> keys, vals;
    std::vector<uint64_t> offsets;
    keep.reserve(n);
    offsets.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        if (!PyDict_Check(v)) {
            bad = i;
            PyErr_Format(PyExc_TypeError, "expected a dict, got %s", vs::type_name(v));
            return false;
        }
        // A snapshot of the pairs, so that the dict cannot change under us.
        vs::Ref items = vs::Ref::steal(PyDict_Items(v));
        if (!items) {
            bad = i;
            return false;
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
            PyObject* pair = PyList_GET_ITEM(items.get(), j);
            keys.push_back(PyTuple_GET_ITEM(pair, 0));
            vals.push_back(PyTuple_GET_ITEM(pair, 1));
        }
        // The running pair count after each row is that row's cumulative offset.
        offsets.push_back(keys.size());
        keep.push_back(std::move(items));
    }
    // The offsets go out as one 8-byte word per row, written before the keys and values.
    out.put(offsets.data(), offsets.size() * 8);
    size_t inner_bad = 0;
    if (!write_column(out, *t.children[0], keys.data(), keys.size(), inner_bad) ||
        !write_column(out, *t.children[1], vals.data(), vals.size(), inner_bad)) {
        // inner_bad is a flat pair index, and owner_row turns it into the row whose dict held that
        // pair.
        bad = owner_row(offsets, inner_bad);
        return false;
    }
    return true;
}

void track_map(PyObject* value, const Type& t) {
    // A value that is not a dict holds nothing to track.
    if (!PyDict_Check(value)) return;
    // The dict tracked itself when a container went in; what it holds is ours to track.
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
        track_built(key, *t.children[0]);
        track_built(item, *t.children[1]);
    }
}

}  // namespace

const Family kMap{.parse = parse_map,
                  .read = read_map,
                  .write = write_map,
                  .skip = skip_map,
                  .track = track_map,
                  .atomic = Atomic::kNo};

}  // namespace native
