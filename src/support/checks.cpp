/*
 * Implements the argument checks. Each check returns true when the value has the exact type.
 * Otherwise refuse sets a CPython-style TypeError and yields false, so a check reads as `ok ||
 * refuse(...)`. to_int and to_bool return a null Ref with an exception set on failure.
 */
#include "checks.hpp"

#include <cstring>

namespace vs {

// The name after the last dot of tp_name, as type.__name__ reads for a static type.
const char* type_name(PyTypeObject* type) {
    // For "vestry.function" this gives "function"; a name with no dot comes back whole.
    const char* dot = strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

const char* type_name(PyObject* value) { return type_name(Py_TYPE(value)); }

namespace {
// Always returns false, so that the expect_ checks can end their `||` chain with it.
bool refuse(PyObject* value, const char* param, const char* expected) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", param, expected, type_name(value));
    return false;
}
}  // namespace

bool expect_str(PyObject* value, const char* param) {
    return PyUnicode_CheckExact(value) || refuse(value, param, "str");
}

bool expect_str_or_none(PyObject* value, const char* param) {
    return value == Py_None || PyUnicode_CheckExact(value) || refuse(value, param, "str or None");
}

bool expect_dict(PyObject* value, const char* param) {
    return PyDict_CheckExact(value) || refuse(value, param, "dict");
}

bool expect_dict_or_none(PyObject* value, const char* param) {
    return value == Py_None || PyDict_CheckExact(value) || refuse(value, param, "dict or None");
}

Ref to_int(PyObject* value, const char* param) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    if (!PyNumber_Check(value)) {
        refuse(value, param, "int or a number");
        return nullptr;
    }
    // PyNumber_Long can still fail, for example int(float('inf')) raises OverflowError; the null
    // Ref then carries that error.
    return Ref::steal(PyNumber_Long(value));
}

Ref to_bool(PyObject* value) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return nullptr;
    return Ref::borrow(truth ? Py_True : Py_False);
}

}  // namespace vs
