// Writing the data of a Variant, shared by Variant and Dynamic (whose data is a Variant's).
#pragma once
#include "native/column.hpp"

namespace native {

constexpr uint8_t kNullDiscriminator = 255;

// Writes n rows (borrowed values) of the Variant type t, row i holding variant discriminators[i]
// (kNullDiscriminator: NULL): the discriminators, then each variant's values. `bad` as write_column.
bool write_variant_rows(Out& out, const Type& t, PyObject* const* values, size_t n, const uint8_t* discriminators,
                        size_t& bad);

}  // namespace native
