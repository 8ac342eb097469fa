#include "tracking.hpp"

namespace native {
namespace {

void track(PyObject* container) {
    // A value may be reached twice (LowCardinality rows share their dictionary's objects).
    if (!PyObject_GC_IsTracked(container)) PyObject_GC_Track(container);
}

}  // namespace

void track_built(PyObject* value, const Type& t) {
    if (value == Py_None || is_atomic(t)) return;
    switch (t.kind) {
        case Kind::Array: {
            if (!PyList_Check(value)) return;
            track(value);
            const Type& item = *t.children[0];
            if (is_atomic(item)) return;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) track_built(PyList_GET_ITEM(value, i), item);
            return;
        }
        case Kind::Tuple: {
            if (!PyTuple_Check(value)) return;
            track(value);
            const Py_ssize_t n = PyTuple_GET_SIZE(value);
            for (Py_ssize_t k = 0; k < n && static_cast<size_t>(k) < t.children.size(); ++k)
                track_built(PyTuple_GET_ITEM(value, k), *t.children[static_cast<size_t>(k)]);
            return;
        }
        case Kind::Map: {
            if (!PyDict_Check(value)) return;
            // The dict tracked itself when a container went in; what it holds is ours to track.
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            while (PyDict_Next(value, &pos, &key, &item)) {
                track_built(key, *t.children[0]);
                track_built(item, *t.children[1]);
            }
            return;
        }
        case Kind::Nullable:
        case Kind::LowCardinality: track_built(value, *t.children[0]); return;
        default: return;  // UUID and addresses are made by their classes and tracked as usual
    }
}

}  // namespace native
