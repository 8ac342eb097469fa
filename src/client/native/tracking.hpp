// The decoder builds a result's lists and tuples untracked by the cyclic collector and tracks them once
// the result is whole. A collection that runs meanwhile (they come every few hundred allocations) then
// has nothing of ours to walk, which is most of what decoding a large result with the collector on
// would cost; and unlike switching the collector off, nothing of this is seen by other threads.
// No cycle can form while the result is being built: only the decoder holds its objects.
#pragma once
#include "types.hpp"

#include <Python.h>

namespace native {

// A container the decoder has just made: taken off the collector's lists until track_built.
inline PyObject* built(PyObject* container) {
    if (container) PyObject_GC_UnTrack(container);
    return container;
}

// Hands a container back to the collector. A value may be reached twice (LowCardinality rows share
// their dictionary's objects).
inline void track(PyObject* container) {
    if (!PyObject_GC_IsTracked(container)) PyObject_GC_Track(container);
}

// Hands back a container whose type is not known any more (the value of a Variant, Dynamic or JSON
// column) and every container inside it.
void track_any(PyObject* value, const Type& t);

// Hands a decoded value of type t, and every container inside it, back to the collector. Containers
// that can never be part of a cycle (tuples of plain values) stay untracked, as CPython itself leaves
// them.
void track_built(PyObject* value, const Type& t);

}  // namespace native
