// The argument checks shared by every module. Each refusal is a TypeError naming the parameter, the
// expected type and the type received, worded as CPython words its own:
//   argument 'table_name' must be str, not int
#pragma once
#include "ref.hpp"

namespace vs {

// Exactly str (a subclass is refused); the _or_none forms accept None as well.
bool expect_str(PyObject* value, const char* param);
bool expect_str_or_none(PyObject* value, const char* param);
// Exactly dict (a subclass is refused).
bool expect_dict(PyObject* value, const char* param);
bool expect_dict_or_none(PyObject* value, const char* param);

// An int, or any number converted by int() (2.7 gives 2, True gives 1); anything else, numeric
// strings included, is a TypeError. A number that int() refuses raises int()'s own error.
Ref to_int(PyObject* value, const char* param);

// The truth value as a new reference to True or False; nullptr if __bool__/__len__ raised.
Ref to_bool(PyObject* value);

// The type's name as type(x).__name__ gives it.
const char* type_name(PyObject* value);
const char* type_name(PyTypeObject* type);

}  // namespace vs
