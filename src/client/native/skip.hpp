// Walking over a column's bytes without building its values: how a decoder that is fed a response
// piece by piece finds out, cheaply, whether a whole block has arrived yet.
#pragma once
#include "cursor.hpp"
#include "types.hpp"

namespace native {

// Moves the cursor past n values of type t (after read_prefix). false with a ValueError set when the
// bytes end first (the cursor's hit_end() tells) or make no sense.
bool skip_column(Cursor& c, const Type& t, uint64_t n);

}  // namespace native
