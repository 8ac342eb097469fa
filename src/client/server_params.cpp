#include "server_params.hpp"

#include <datetime.h>

#include "literals.hpp"
#include "params_lexer.hpp"
#include "request_params.hpp"

#include <vector>

namespace client {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The placeholder that starts at `at` ('{'): its name, and the position after its '}'. false when the
// brace starts something else (a map literal, say).
bool placeholder_at(std::string_view sql, size_t at, std::string_view& name, size_t& end) {
    size_t i = at + 1;
    while (i < sql.size() && sql[i] == ' ') ++i;
    const size_t name_start = i;
    if (i >= sql.size() || !is_name_start(sql[i])) return false;
    while (i < sql.size() && is_name_char(sql[i])) ++i;
    name = sql.substr(name_start, i - name_start);
    while (i < sql.size() && sql[i] == ' ') ++i;
    if (i >= sql.size() || sql[i] != ':') return false;
    const size_t close = sql.find('}', i);
    if (close == std::string_view::npos) return false;
    end = close + 1;
    return true;
}

// The names of the placeholders in `sql` where the server reads them, in order; `client_form` tells
// whether a %(name)s stands in code too.
void scan(std::string_view sql, std::vector<std::string_view>& names, bool& client_form) {
    PlaceholderLexer lexer(sql);
    client_form = false;
    for (size_t at = sql.find_first_of("{%"); at != std::string_view::npos; at = sql.find_first_of("{%", at + 1)) {
        lexer.read_to(at);
        if (lexer.place() != Place::code) continue;
        if (sql[at] == '%') {
            const size_t close = at + 1 < sql.size() && sql[at + 1] == '(' ? sql.find(')', at + 2) : std::string_view::npos;
            client_form = client_form || (close != std::string_view::npos && close + 1 < sql.size() && sql[close + 1] == 's');
            continue;
        }
        std::string_view name;
        size_t end;
        if (placeholder_at(sql, at, name, end)) names.push_back(name);
    }
}

// A str or bytes value in the escaped text form the server reads a parameter in: a backslash, a tab,
// a line break, a carriage return and NUL would otherwise be read as escapes or cut the value.
void append_escaped(std::string& out, const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        switch (data[i]) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += data[i];
        }
    }
}

bool append_str_object(std::string& out, PyObject* text) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.append(data, static_cast<size_t>(size));
    return true;
}

// The text of a date, datetime, Decimal or UUID, the way the server's text format writes them. A
// datetime goes as its Unix time (naive values are UTC, as everywhere in this client), which reads
// the same instant into DateTime and DateTime64 whatever the server's or the column's zone.
// Numbers (bool as 1 or 0; int of any width, as Int128 and Int256 take them; float by repr, "inf" and
// "nan" included) through int's and float's own code. `handled` is false for any other value;
// `quoted` tells whether the text needs quotes inside an array, tuple or map.
bool append_scalar_text(const State& s, std::string& out, PyObject* value, PyObject* name, bool& handled,
                        bool& quoted) {
    handled = true;
    quoted = false;
    if (PyBool_Check(value)) {
        out += value == Py_True ? '1' : '0';
        return true;
    }
    if (PyLong_Check(value) || PyFloat_Check(value)) {
        vs::Ref text = vs::Ref::steal(PyLong_Check(value) ? PyLong_Type.tp_repr(value) : PyFloat_Type.tp_repr(value));
        return text && append_str_object(out, text.get());
    }
    quoted = true;
    if (PyDateTime_Check(value)) {
        vs::Ref offset = vs::Ref::steal(PyObject_CallOneArg(s.utcoffset, value));
        if (!offset) return false;
        // seconds since the epoch of the wall-clock fields, less the offset: exact, no float.
        vs::Ref naive = vs::Ref::steal(PyDateTime_FromDateAndTime(
            PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value),
            PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value), 0));
        vs::Ref epoch = vs::Ref::steal(PyDateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0));
        if (!naive || !epoch) return false;
        vs::Ref since = vs::Ref::steal(PyNumber_Subtract(naive.get(), epoch.get()));
        if (since && offset.get() != Py_None) since = vs::Ref::steal(PyNumber_Subtract(since.get(), offset.get()));
        if (!since) return false;
        const long long micros = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(since.get())) * 86400 +
                                  PyDateTime_DELTA_GET_SECONDS(since.get())) * 1000000 +
                                 PyDateTime_DATE_GET_MICROSECOND(value);
        // Before 1970 the whole text is negative: -1.25 is a quarter second before -1.
        const unsigned long long magnitude = micros < 0 ? 0ULL - static_cast<unsigned long long>(micros)
                                                        : static_cast<unsigned long long>(micros);
        if (micros < 0) out += '-';
        out += std::to_string(magnitude / 1000000);
        if (const unsigned long long fraction = magnitude % 1000000) {
            char text[8];
            snprintf(text, sizeof text, ".%06llu", fraction);
            out += text;
        }
        return true;
    }
    if (PyDate_Check(value)) {
        char text[16];
        snprintf(text, sizeof text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                 PyDateTime_GET_DAY(value));
        out += text;
        return true;
    }
    const int is_decimal = PyObject_IsInstance(value, s.decimal_type);
    if (is_decimal < 0) return false;
    if (is_decimal) {
        quoted = false;
        vs::Ref finite = vs::Ref::steal(PyObject_CallMethod(value, "is_finite", nullptr));
        if (!finite) return false;
        if (finite.get() != Py_True) {
            PyErr_Format(PyExc_ValueError, "parameter '%U': %R is not a finite number", name, value);
            return false;
        }
        // Decimal's own formatting with "f": plain digits, never an exponent.
        vs::Ref format = vs::Ref::steal(PyUnicode_FromString("f"));
        vs::Ref text = format ? vs::Ref::steal(PyObject_CallMethod(s.decimal_type, "__format__", "OO", value, format.get()))
                              : nullptr;
        return text && append_str_object(out, text.get());
    }
    const int is_uuid = PyObject_IsInstance(value, s.uuid_type);
    if (is_uuid < 0) return false;
    if (is_uuid) {
        vs::Ref text = vs::Ref::steal(PyObject_CallMethod(s.uuid_type, "__str__", "O", value));
        return text && append_str_object(out, text.get());
    }
    handled = false;
    return true;
}

bool append_nested(const State& s, std::string& out, PyObject* value, PyObject* name);

// An element of an array, tuple or map: in the quoted form the server reads there. The literals of
// str, bytes and None are that form already; numbers go as their text, other scalars as their text
// quoted.
bool append_element(const State& s, std::string& out, PyObject* value, PyObject* name) {
    if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) return append_nested(s, out, value, name);
    std::string text;
    bool handled, quoted;
    if (!append_scalar_text(s, text, value, name, handled, quoted)) return false;
    if (!handled) return append_literal(s, out, value, name);
    if (!quoted) {
        out += text;
        return true;
    }
    vs::Ref str = vs::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return str && append_literal(s, out, str.get(), name);
}

bool append_nested(const State& s, std::string& out, PyObject* value, PyObject* name) {
    if (Py_EnterRecursiveCall(" while writing a query parameter")) return false;
    bool ok = true;
    if (PyDict_Check(value)) {
        out += '{';
        PyObject *key, *item;
        Py_ssize_t pos = 0, n = 0;
        while (ok && PyDict_Next(value, &pos, &key, &item)) {
            vs::Ref k = vs::Ref::borrow(key), v = vs::Ref::borrow(item);
            if (n++) out += ',';
            ok = append_element(s, out, k.get(), name) && (out += ':', append_element(s, out, v.get(), name));
        }
        out += '}';
    } else {
        vs::Ref items = vs::Ref::steal(PySequence_Tuple(value));
        ok = static_cast<bool>(items);
        out += PyList_Check(value) ? '[' : '(';
        for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items.get()); ++i) {
            if (i) out += ',';
            ok = append_element(s, out, PyTuple_GET_ITEM(items.get(), i), name);
        }
        out += PyList_Check(value) ? ']' : ')';
    }
    Py_LeaveRecursiveCall();
    return ok;
}

// The value of one parameter in the text the server reads it in.
bool append_value(const State& s, std::string& out, PyObject* value, PyObject* name) {
    if (value == Py_None) {
        out += "\\N";
        return true;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) return false;
        append_escaped(out, data, static_cast<size_t>(size));
        return true;
    }
    if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        const bool bytes = PyBytes_Check(value);
        append_escaped(out, bytes ? PyBytes_AS_STRING(value) : PyByteArray_AS_STRING(value),
                       static_cast<size_t>(bytes ? PyBytes_GET_SIZE(value) : PyByteArray_GET_SIZE(value)));
        return true;
    }
    if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) return append_nested(s, out, value, name);
    bool handled, quoted;
    if (!append_scalar_text(s, out, value, name, handled, quoted)) return false;
    if (handled) return true;
    PyErr_Format(PyExc_TypeError,
                 "parameter '%U' has type %s, which has no ClickHouse text form (supported: None, bool, int, float, "
                 "str, bytes, date, datetime, Decimal, UUID, list, tuple, dict)",
                 name, vs::type_name(value));
    return false;
}

}  // namespace

bool find_server_placeholders(std::string_view sql, bool& found) {
    std::vector<std::string_view> names;
    bool client_form;
    scan(sql, names, client_form);
    found = !names.empty();
    if (found && client_form) {
        PyErr_SetString(PyExc_ValueError,
                        "the statement mixes %(name)s placeholders (filled by the client) with {name:Type} ones "
                        "(bound by the server); use one form per statement");
        return false;
    }
    return true;
}

bool append_server_params(const State& s, std::string& out, std::string_view sql, PyObject* params) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return false;
    std::vector<std::string_view> names;
    bool client_form;
    scan(sql, names, client_form);
    std::vector<std::string_view> done;
    for (std::string_view n : names) {
        bool repeated = false;
        for (std::string_view d : done) repeated = repeated || d == n;
        if (repeated) continue;
        done.push_back(n);
        vs::Ref name = vs::Ref::steal(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        if (!name) return false;
        PyObject* value = PyDict_GetItemWithError(params, name.get());
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_KeyError, "query parameter '%U' is used in the statement but not given in params",
                             name.get());
            return false;
        }
        vs::Ref hold = vs::Ref::borrow(value);
        std::string text;
        if (!append_value(s, text, value, name.get())) return false;
        out += "&param_";
        out.append(n);
        out += '=';
        append_url_escaped(out, text);
    }
    return true;
}

}  // namespace client
