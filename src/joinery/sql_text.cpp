/*
 * Turns Python values into statement text: text_form and key_text give the text of a value or a
 * key list, write_literal_body escapes a str for single quotes, and item reads a row by position.
 */
#include "sql_text.hpp"

namespace joinery {

vs::Ref text_form(PyObject* value) {
    if (PyUnicode_Check(value)) return vs::Ref::borrow(value);
    vs::Ref empty = vs::Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    return vs::Ref::steal(PyObject_Format(value, empty.get()));
}

vs::Ref key_text(PyObject* value) {
    if (!PyList_Check(value)) return text_form(value);
    vs::Ref sep = vs::Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    // PyUnicode_Join needs every element to be a str; any other element makes it fail.
    return vs::Ref::steal(PyUnicode_Join(sep.get(), value));
}

bool write_literal_body(vs::Text& out, PyObject* value) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != '\\' && c != '\'') continue;
        if (!out.sub(value, start, i) || !out.ch('\\')) return false;
        // start moves onto the quote or backslash itself, so it is copied after the added
        // backslash: it's becomes it\'s.
        start = i;
    }
    return out.sub(value, start, len);
}

vs::Ref item(PyObject* seq, Py_ssize_t index) {
    // Exact tuples and lists use sequence indexing; anything else is indexed as obj[index] with an
    // int key, so a mapping keyed by ints also works.
    if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) return vs::Ref::steal(PySequence_GetItem(seq, index));
    vs::Ref key = vs::Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return vs::Ref::steal(PyObject_GetItem(seq, key.get()));
}

}  // namespace joinery
