// Nested(a T, b U), as a current server sends it when it is not flattened into one Array column per
// element: an Array of rows with named elements, each row a dict {"a": ..., "b": ...}.
#include "native/columns/families.hpp"

namespace native {
namespace {

// --- one row of a Nested value: the elements' columns side by side, a dict per row

bool read_record(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    for (size_t i = 0; i < n; ++i)
        if (!(out[i] = PyDict_New())) return false;
    Values element;
    for (size_t k = 0; k < t.children.size(); ++k) {
        element.reset(n);  // the dicts took their own references to the last element's values
        if (!read_column(c, *t.children[k], n, element.data())) return false;
        for (size_t i = 0; i < n; ++i)
            if (PyDict_SetItem(out[i], t.names[k].get(), element[i]) < 0) return false;
    }
    return true;
}

bool skip_record(Cursor& c, const Type& t, uint64_t n) {
    for (const auto& child : t.children)
        if (!skip_column(c, *child, n)) return false;
    return true;
}

bool write_record(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    const size_t width = t.children.size();
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (!PyDict_Check(v)) {
            bad = i;
            return refuse(v, "a dict of the Nested elements");
        }
        if (static_cast<size_t>(PyDict_GET_SIZE(v)) != width) {
            bad = i;
            PyErr_Format(PyExc_ValueError, "expected the %zu elements of %s, got a dict of %zd", width,
                         t.text.c_str(), PyDict_GET_SIZE(v));
            return false;
        }
    }
    // Each element's values, held: a dict may change under us while a converter runs Python code.
    Values element;
    for (size_t k = 0; k < width; ++k) {
        element.clear();
        for (size_t i = 0; i < n; ++i) {
            PyObject* item = PyDict_GetItemWithError(values[i], t.names[k].get());
            if (!item) {
                bad = i;
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "missing element %R of %s", t.names[k].get(), t.text.c_str());
                return false;
            }
            element.push(item);
        }
        if (!write_column(out, *t.children[k], element.data(), n, bad)) return false;
    }
    return true;
}

void track_record(PyObject* value, const Type& t) {
    if (!PyDict_Check(value)) return;
    for (size_t k = 0; k < t.children.size(); ++k) {
        PyObject* item = PyDict_GetItem(value, t.names[k].get());
        if (item) track_built(item, *t.children[k]);
    }
}

const Family kRecord{.read = read_record,
                     .write = write_record,
                     .skip = skip_record,
                     .track = track_record,
                     .atomic = Atomic::kNo};

bool parse_nested(TypeParser& p, Type& t) {
    auto record = std::make_unique<Type>();
    record->family = &kRecord;
    if (!p.children(*record, true)) return false;
    record->text = p.text_from(p.type_start());
    record->atomic = false;
    t.family = &kArray;
    t.atomic = false;
    t.children.push_back(std::move(record));
    return true;
}

}  // namespace

const Family kNested{.parse = parse_nested};

}  // namespace native
