// What the family files of columns/ share: the generic column readers and writers, the building
// blocks of a fixed-width column, and the messages that every family gives alike.
#pragma once
#include "cursor.hpp"
#include "reader.hpp"
#include "skip.hpp"
#include "tracking.hpp"
#include "type_parser.hpp"
#include "types.hpp"
#include "values.hpp"
#include "writer.hpp"

#include <cstring>
#include <vector>

namespace native {

// ValueError "malformed Native data: <what>".
bool malformed(const char* what);
// TypeError "expected <expected>, got <type of value>".
bool refuse(PyObject* value, const char* expected);
// OverflowError "<value> is out of range for <type>".
bool out_of_range(PyObject* value, const Type& t);
// TypeError: None in a column that is not Nullable.
bool refuse_none(const Type& t);
// TypeError: the codec cannot write this type.
bool cannot_write(const Type& t, size_t& bad);

// Every fixed-width scalar column: `make(p)` builds the value at p.
template <class Make>
bool read_fixed(Cursor& c, size_t n, size_t width, PyObject** out, const uint8_t* nulls, Make make) {
    if (!c.need_values(n) || !c.need(n * width)) return false;
    const char* p = c.p;
    c.p += n * width;
    for (size_t i = 0; i < n; ++i, p += width) {
        if (nulls && nulls[i]) {
            out[i] = Py_NewRef(Py_None);
        } else if (!(out[i] = make(p))) {
            return false;
        }
    }
    return true;
}

// The same for values that repeat often (dates and times): equal raw values share one object.
template <class Make>
bool read_cached(Cursor& c, size_t n, size_t width, PyObject** out, const uint8_t* nulls, Make make) {
    ValueCache cache;
    return read_fixed(c, n, width, out, nulls, [&](const char* p) -> PyObject* {
        uint64_t key = width == 2 ? load<uint16_t>(p) : width == 4 ? load<uint32_t>(p) : load<uint64_t>(p);
        if (PyObject* hit = cache.get(key)) return hit;
        PyObject* v = make(p);
        if (v) cache.put(key, v);
        return v;
    });
}

// Offsets of an Array or Map column: the cumulative end of each row's elements; `total` is the number
// of elements that follow.
bool read_offsets(Cursor& c, size_t n, std::vector<uint64_t>& offsets, uint64_t& total);
// The element count that the offsets announce (the last offset), without keeping them.
bool skip_offsets(Cursor& c, uint64_t n, uint64_t& total);
// The row (of the offsets' rows) whose elements include flattened element j.
size_t owner_row(const std::vector<uint64_t>& offsets, size_t j);

// A little-endian integer of 1, 2, 4 or 8 bytes.
inline uint64_t load_index(const char* p, size_t width) {
    return width == 1 ? load<uint8_t>(p) : width == 2 ? load<uint16_t>(p) : width == 4 ? load<uint32_t>(p) : load<uint64_t>(p);
}

// The int value of an int or of an object with __index__ (numpy integers, ...), never of a float or str.
vs::Ref as_index(PyObject* value);

}  // namespace native
