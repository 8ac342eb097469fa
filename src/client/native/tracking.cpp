#include "tracking.hpp"

namespace native {

void track_built(PyObject* value, const Type& t) {
    // UUID and addresses are made by their classes and tracked as usual.
    if (value == Py_None || is_atomic(t) || !t.family->track) return;
    t.family->track(value, t);
}

void track_any(PyObject* value, const Type& t) {
    if (PyList_Check(value) || PyTuple_Check(value)) {
        track(value);
        PyObject* seq = value;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (Py_ssize_t i = 0; i < n; ++i) track_any(PySequence_Fast_GET_ITEM(seq, i), t);
    } else if (PyDict_Check(value)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item)) track_any(item, t);
    }
}

}  // namespace native
