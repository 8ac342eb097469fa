#include "literals.hpp"

#include <datetime.h>

#include "literal_time.hpp"
#include "native/columns/decimal.hpp"
#include "native/errors.hpp"
#include "native/columns/strings.hpp"
#include "native/columns/uuid.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>

namespace client {
namespace {

using native::append_quoted;

// Python's widest ClickHouse decimal, Decimal256, holds 76 digits; anything longer cannot be a
// value of any column, and refusing it early keeps a huge exponent from building a huge text.
constexpr Py_ssize_t kMaxDecimalDigits = 76;

bool append_str(std::string& out, PyObject* value) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) return false;
    append_quoted(out, data, static_cast<size_t>(size), false);
    return true;
}

// Formatting goes through int's and float's own code, never through a subclass's __str__ or
// __repr__, which could return anything.
bool append_int(std::string& out, PyObject* value, PyObject* name) {
    // Int64 and UInt64 are the widest integers of server 18.16 (it has no Int128 or Int256, nor their
    // to...() functions): it reads a literal beyond them as a Float64, a different number.
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(value, &overflow) == -1 && PyErr_Occurred()) return false;
    bool fits = overflow == 0;
    if (overflow > 0) {
        fits = PyLong_AsUnsignedLongLong(value) != static_cast<unsigned long long>(-1) || !PyErr_Occurred();
        if (!fits) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
        }
    }
    if (!fits) {
        PyErr_Format(PyExc_OverflowError,
                     "parameter '%U': integer out of range; ClickHouse reads integer literals exactly only from "
                     "-2**63 to 2**64-1 (Int64, UInt64), and server 18.16 has no wider integer type",
                     name);
        return false;
    }
    vs::Ref text = vs::Ref::steal(PyLong_Type.tp_repr(value));
    if (!text) return false;
    out += PyUnicode_AsUTF8(text.get());
    return true;
}

bool append_float(std::string& out, PyObject* value) {
    const double v = PyFloat_AS_DOUBLE(value);
    if (v != 0 && std::fabs(v) < DBL_MIN) {
        // The server's SQL parser refuses subnormal literals; m * 2^-1022 / 2^52 is exact and is
        // the same double.
        const double mantissa = std::ldexp(std::fabs(v), 1074);
        char buffer[96];
        snprintf(buffer, sizeof buffer, "(%s%.0f * 2.2250738585072014e-308 / 4503599627370496)", v < 0 ? "-" : "",
                 mantissa);
        out += buffer;
        return true;
    }
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return false;
    out += text;
    PyMem_Free(text);
    return true;
}

// Exact: the digits of Decimal.as_tuple() (read as the Decimal column does), sent as text to
// toDecimal128/256 with the value's own scale, never through a float.
bool append_decimal(const State& s, std::string& out, PyObject* value, PyObject* name) {
    native::DecimalParts parts;
    switch (native::decimal_parts(s.decimal_type, value, parts)) {
        case native::DecimalRead::kOk: break;
        case native::DecimalRead::kError:
            native::add_context("parameter '%U'", name);
            return false;
        case native::DecimalRead::kNotFinite:
            PyErr_Format(PyExc_ValueError, "parameter '%U': %R has no ClickHouse literal (decimals are finite)", name,
                         value);
            return false;
        case native::DecimalRead::kHuge: break;  // refused below as too many digits
    }
    std::string& number = parts.digits;
    const long long exp = parts.exponent;
    const Py_ssize_t significant = static_cast<Py_ssize_t>(number.size());
    if (exp > kMaxDecimalDigits || exp < -kMaxDecimalDigits || significant + (exp > 0 ? exp : 0) > kMaxDecimalDigits) {
        PyErr_Format(PyExc_ValueError, "parameter '%U': %R has more digits than a ClickHouse Decimal holds (%d)", name,
                     value, static_cast<int>(kMaxDecimalDigits));
        return false;
    }
    long long scale = 0;
    if (exp >= 0) {
        if (number.empty()) number.push_back('0');
        else number.append(static_cast<size_t>(exp), '0');
    } else {
        scale = -exp;
        const size_t fraction = static_cast<size_t>(scale);
        if (number.size() <= fraction) number = std::string(fraction - number.size() + 1, '0') + number;
        number = number.substr(0, number.size() - fraction) + '.' + number.substr(number.size() - fraction);
    }
    const size_t precision = number.size() - (scale ? 1 : 0);
    out += precision > 38 ? "toDecimal256('" : "toDecimal128('";
    if (parts.negative) out += '-';
    out += number;
    out += "', ";
    out += std::to_string(scale);
    out += ')';
    return true;
}

// The UUID's 128-bit `int`, read as the UUID column does, formatted here.
bool append_uuid(std::string& out, PyObject* value, PyObject* name) {
    unsigned char bytes[16];
    if (!native::uuid_bytes(value, bytes)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "parameter '%U': malformed UUID", name);
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    out += "toUUID('";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    out += "')";
    return true;
}

bool append_sequence(const State& s, std::string& out, PyObject* value, PyObject* name, bool is_list) {
    if (Py_EnterRecursiveCall(" while rendering a query parameter")) return false;
    const Py_ssize_t size = is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    // ClickHouse writes a one-element tuple as tuple(x); (x) would be just x.
    out += is_list ? "[" : (size == 1 ? "tuple(" : (size == 0 ? "tuple(" : "("));
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < (is_list ? PyList_GET_SIZE(value) : size); ++i) {
        if (i) out += ", ";
        vs::Ref item = vs::Ref::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
        ok = append_literal(s, out, item.get(), name);
    }
    out += is_list ? "]" : ")";
    Py_LeaveRecursiveCall();
    return ok;
}

}  // namespace

bool ready_literals(State& s) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI || !ready_literal_time(s)) return false;
    vs::Ref decimal = vs::Ref::steal(PyImport_ImportModule("decimal"));
    vs::Ref uuid = vs::Ref::steal(PyImport_ImportModule("uuid"));
    if (!decimal || !uuid) return false;
    Py_XSETREF(s.decimal_type, PyObject_GetAttrString(decimal.get(), "Decimal"));
    if (!s.decimal_type) return false;
    Py_XSETREF(s.uuid_type, PyObject_GetAttrString(uuid.get(), "UUID"));
    return s.uuid_type != nullptr;
}

bool append_literal(const State& s, std::string& out, PyObject* value, PyObject* name) {
    if (value == Py_None) {
        out += "NULL";
        return true;
    }
    if (PyBool_Check(value)) {
        // Boolean literals are not known to every server version; 1 and 0 are.
        out += value == Py_True ? '1' : '0';
        return true;
    }
    if (PyLong_Check(value)) return append_int(out, value, name);
    if (PyFloat_Check(value)) return append_float(out, value);
    if (PyUnicode_Check(value)) return append_str(out, value);
    if (PyBytes_Check(value)) {
        append_quoted(out, PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)), true);
        return true;
    }
    if (PyByteArray_Check(value)) {
        append_quoted(out, PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)), true);
        return true;
    }
    if (PyDateTime_Check(value)) return append_datetime(s, out, value, name);
    if (PyDate_Check(value)) return append_date(out, value, name);
    if (PyList_Check(value)) return append_sequence(s, out, value, name, true);
    if (PyTuple_Check(value)) return append_sequence(s, out, value, name, false);
    int is_decimal = PyObject_IsInstance(value, s.decimal_type);
    if (is_decimal < 0) return false;
    if (is_decimal) return append_decimal(s, out, value, name);
    int is_uuid = PyObject_IsInstance(value, s.uuid_type);
    if (is_uuid < 0) return false;
    if (is_uuid) return append_uuid(out, value, name);
    PyErr_Format(PyExc_TypeError,
                 "parameter '%U' has type %s, which has no ClickHouse literal (supported: None, bool, int, float, "
                 "str, bytes, date, datetime, Decimal, UUID, list, tuple)",
                 name, vs::type_name(value));
    return false;
}

}  // namespace client
