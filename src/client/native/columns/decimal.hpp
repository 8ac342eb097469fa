// The exact digits of a decimal.Decimal, as the Decimal family writes them and the parameter literals
// render them.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>

namespace native {

struct DecimalParts {
    bool negative = false;
    std::string digits;  // without leading zeros, "" for zero
    int64_t exponent = 0;
};

enum class DecimalRead { kOk, kError, kNotFinite, kHuge };

// The sign, digits and exponent of `value`, an instance of `decimal_class`, read through the class's
// own as_tuple() (a subclass's could return anything) and checked. kError: an exception is set;
// kNotFinite: NaN or Infinity; kHuge: an exponent beyond int64 (nothing set for the last two).
DecimalRead decimal_parts(PyObject* decimal_class, PyObject* value, DecimalParts& parts);

}  // namespace native
