/*
 * Checks caller-given server settings and turns each value into request-parameter text.
 * check_server_settings walks the dict and, for each entry, checks the name (an identifier, no
 * param_ prefix, not reserved) and then the value (its type and contents), stopping at the first
 * failure with TypeError or ValueError. server_setting_text is meant for values that passed those
 * checks; it appends their text to a caller's string.
 */
#include "server_settings.hpp"

#include "checks.hpp"

#include <cctype>
#include <cmath>
#include <string_view>

namespace vs {
namespace {

// Request parameters of the HTTP interface that are not settings, or settings the client chooses
// itself: one given here would replace the statement, its database or credentials, or the format the
// client decodes.
constexpr std::string_view kReserved[] = {
    "query", "database", "default_format", "user", "password", "quota_key", "query_id", "session_id",
    "session_timeout", "session_check", "compress", "decompress", "enable_http_compression",
    "wait_end_of_query", "buffer_size", "output_format", "format", "role", "client_protocol_version",
};

// An empty name fails, as does one starting with a digit or containing anything other than
// letters, digits and underscores ("2x", "a-b").
bool is_identifier(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

bool check_name(PyObject* name, const char* where) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s: setting names must be str, not %s", where, type_name(name));
        return false;
    }
    Py_ssize_t size;
    // Fails, with the exception set, for a str that cannot be encoded to UTF-8, such as one with a
    // lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) return false;
    const std::string_view n(text, static_cast<size_t>(size));
    if (!is_identifier(n)) {
        PyErr_Format(PyExc_ValueError, "%s: %R is not a setting name (letters, digits and _, not starting with a digit)",
                     where, name);
        return false;
    }
    // substr(0, 6) also works on shorter names. "param_id" is refused while "params" is accepted.
    if (n.substr(0, 6) == "param_") {
        PyErr_Format(PyExc_ValueError,
                     "%s: %R is a query parameter, not a setting; pass {name:Type} values in params", where, name);
        return false;
    }
    for (std::string_view reserved : kReserved) {
        if (n == reserved) {
            // Only query_id gets a hint added to the message.
            PyErr_Format(PyExc_ValueError, "%s: %R is set by the client itself and cannot be given as a setting%s",
                         where, name, n == "query_id" ? " (use the query_id argument)" : "");
            return false;
        }
    }
    return true;
}

bool check_value(PyObject* name, PyObject* value, const char* where) {
    // Any int subclass is accepted here, bool included.
    if (PyBool_Check(value) || PyLong_Check(value)) return true;
    if (PyFloat_Check(value)) {
        // inf and nan are refused.
        if (std::isfinite(PyFloat_AS_DOUBLE(value))) return true;
        PyErr_Format(PyExc_ValueError, "%s: setting %R must be a finite number, got %R", where, name, value);
        return false;
    }
    if (PyUnicode_Check(value)) {
        // FindChar returns -1 when there is no NUL and -2 on error, so PyErr_Occurred tells an
        // error apart from a NUL it found.
        if (PyUnicode_FindChar(value, 0, 0, PyUnicode_GET_LENGTH(value), 1) == -1) return true;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%s: setting %R holds a NUL character", where, name);
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%s: setting %R must be str, int, float or bool, not %s", where, name,
                 type_name(value));
    return false;
}

}  // namespace

bool check_server_settings(PyObject* settings, const char* where) {
    if (!PyDict_Check(settings)) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict of setting names to values, not %s", where,
                     type_name(settings));
        return false;
    }
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references; insertion order decides which bad entry is
    // reported.
    while (PyDict_Next(settings, &pos, &name, &value))
        if (!check_name(name, where) || !check_value(name, value, where)) return false;
    return true;
}

bool server_setting_text(PyObject* value, std::string& out) {
    // bool has to be checked before int, since it is an int subclass whose repr would be "True".
    if (PyBool_Check(value)) {
        out += value == Py_True ? '1' : '0';
        return true;
    }
    // int's and float's own formatting, never a subclass's __str__ or __repr__.
    Ref text = Ref::steal(PyLong_Check(value)    ? PyLong_Type.tp_repr(value)
                          : PyFloat_Check(value) ? PyFloat_Type.tp_repr(value)
                                                 : Py_NewRef(value));
    // A str, subclass included, is used unchanged. Float repr gives 0.1 as "0.1" and 1e20 as
    // "1e+20".
    if (!text) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!data) return false;
    // The text is appended, so several values can be built into one buffer.
    out.append(data, static_cast<size_t>(size));
    return true;
}

}  // namespace vs
