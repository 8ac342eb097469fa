// Pieces of statement text shared by the builders and the maintenance functions.
#pragma once
#include <support.hpp>

namespace joinery {

// A str is used as it stands; any other value as format(value, ''), the text str() gives.
vs::Ref text_form(PyObject* value);

// A key (ORDER BY, PRIMARY KEY): a list (or list subclass) of str joined with ", ", anything else its text form.
vs::Ref key_text(PyObject* value);

// Writes `value` as the body of a single-quoted string literal: each backslash and single quote gets
// a backslash in front, everything else is copied as it is.
bool write_literal_body(vs::Text& out, PyObject* value);

// Item `index` of a result row or result set, read by integer position.
vs::Ref item(PyObject* seq, Py_ssize_t index);

// The truth value: 1, 0, or -1 with an exception set.
inline int truth(PyObject* value) { return PyObject_IsTrue(value); }

}  // namespace joinery
