// The items of a column's Python sequences laid out flat, as Array and Tuple write them.
#pragma once
#include "native/column.hpp"

namespace native {

// Each item is held: a list may change under us while a converter runs Python code.
struct Flat {
    Values items;
    std::vector<uint64_t> offsets;  // the cumulative end of each row's items
};

// Lays out the items of n lists or tuples (never str, bytes or dict, which are sequences of another
// kind); false with TypeError and `bad` set for a value that is not one.
bool flatten_sequences(const Type& t, PyObject* const* values, size_t n, Flat& flat, size_t& bad);

}  // namespace native
