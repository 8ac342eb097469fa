#include "guard.hpp"

#include <new>

namespace vs {

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // what() may be any bytes; a text that is not UTF-8 is shown with replacements.
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(strlen(e.what())), "replace"));
        if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void report_current_exception(PyObject* where) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    raise_current_exception();
    PyErr_WriteUnraisable(where);
    PyErr_Restore(type, value, traceback);
}

}  // namespace vs
