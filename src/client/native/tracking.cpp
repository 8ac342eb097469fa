#include "tracking.hpp"

namespace native {

void track_built(PyObject* value, const Type& t) {
    // UUID and addresses are made by their classes and tracked as usual.
    if (value == Py_None || is_atomic(t) || !t.family->track) return;
    t.family->track(value, t);
}

}  // namespace native
