/*
 * Gives back an instance of the given class: an instance passes through as it is, and a str is
 * handed to the class.
 */
#include "native/columns/coerce.hpp"

#include "native/column.hpp"

namespace native {

vs::Ref coerce(PyObject* value, PyObject* cls, const char* expected) {
    if (!cls) return nullptr;
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(cls))) return vs::Ref::borrow(value);
    if (!PyUnicode_Check(value)) {
        refuse(value, expected);
        return nullptr;
    }
    // Whatever the class raises for a str it cannot read is passed on as the error.
    return vs::Ref::steal(PyObject_CallOneArg(cls, value));
}

}  // namespace native
