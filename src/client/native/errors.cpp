/*
 * Rebuilds the pending exception as a new instance of its own class, its message the formatted
 * place, a colon and the old exception's text; with no exception set, a MemoryError, or a class
 * that cannot be called with that message to give an exception, the original stays as it was.
 */
#include "errors.hpp"

#include <support.hpp>

#include <cstdarg>

namespace native {

void add_context(const char* format, ...) {
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    va_list args;
    va_start(args, format);
    vs::Ref where = vs::Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    vs::Ref message = where ? vs::Ref::steal(PyUnicode_FromFormat("%U: %S", where.get(), value)) : vs::Ref();
    // Errors of our own (ValueError, TypeError, OverflowError...) keep their class.
    vs::Ref error = message ? vs::Ref::steal(PyObject_CallOneArg(type, message.get())) : vs::Ref();
    if (!error || !PyExceptionInstance_Check(error.get())) {
        error.reset();
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_DECREF(value);
    Py_XDECREF(tb);
    PyErr_SetObject(type, error.get());
    Py_DECREF(type);
}

}  // namespace native
