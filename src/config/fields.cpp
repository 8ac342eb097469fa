#include "fields.hpp"

#include <cmath>

namespace config {

const char* const kFieldNames[kFieldCount] = {
    "host",     "port",     "database",        "username",             "password",    "secure",
    "protocol", "connect_timeout", "send_receive_timeout", "http_verify", "compression", "log_name",
    "max_response_bytes", "tls_ca_file", "tls_ca_path", "tls_cert_file", "tls_key_file", "settings",
};

// Interned names, shared by every module object and interpreter like CPython's own identifiers.
PyObject* field_name(Field f) {
    static PyObject* names[kFieldCount] = {};
    if (!names[f]) names[f] = PyUnicode_InternFromString(kFieldNames[f]);
    return names[f];
}

vs::Ref default_value(Field f) {
    switch (f) {
        case kHost: return vs::Ref::steal(PyUnicode_FromString("localhost"));
        case kPort: return vs::Ref::steal(PyLong_FromLong(8123));
        case kDatabase: return vs::Ref::steal(PyUnicode_FromString("default"));
        case kUsername: return vs::Ref::steal(PyUnicode_FromString("default"));
        case kPassword: return vs::Ref::steal(PyUnicode_FromString(""));
        case kSecure: return vs::Ref::borrow(Py_False);
        case kProtocol: return vs::Ref::steal(PyUnicode_FromString("http"));
        case kConnectTimeout: return vs::Ref::steal(PyLong_FromLong(10));
        case kSendReceiveTimeout: return vs::Ref::steal(PyLong_FromLong(300));
        case kHttpVerify: return vs::Ref::borrow(Py_True);
        case kCompression: return vs::Ref::borrow(Py_False);
        case kLogName: return vs::Ref::steal(PyUnicode_FromString("vestry"));
        case kMaxResponseBytes: return vs::Ref::steal(PyLong_FromLong(0));
        case kTlsCaFile:
        case kTlsCaPath:
        case kTlsCertFile:
        case kTlsKeyFile: return vs::Ref::steal(PyUnicode_FromString(""));
        case kSettings: {
            vs::Ref empty = vs::Ref::steal(PyDict_New());
            return empty ? vs::Ref::steal(PyDictProxy_New(empty.get())) : nullptr;
        }
        case kFieldCount: break;
    }
    return nullptr;
}

vs::Ref settings_dict(PyObject* stored) {
    vs::Ref copy = vs::Ref::steal(PyDict_New());
    if (!copy || PyDict_Update(copy.get(), stored) < 0) return nullptr;
    return copy;
}

namespace {

vs::Ref refuse_type(Field f, PyObject* value, const char* expected) {
    PyErr_Format(PyExc_TypeError, "ClickHouseConfig: '%s' must be %s, not %s", kFieldNames[f], expected,
                 vs::type_name(value));
    return nullptr;
}

vs::Ref check_str(Field f, PyObject* value) {
    if (!PyUnicode_Check(value)) return refuse_type(f, value, "str");
    return vs::Ref::borrow(value);
}

vs::Ref check_bool(Field f, PyObject* value) {
    if (!PyBool_Check(value)) return refuse_type(f, value, "bool");
    return vs::Ref::borrow(value);
}

// The host is pasted into the request URL, so anything that would end the host part of a URL or
// smuggle in user information is refused rather than sent somewhere unexpected.
vs::Ref check_host(PyObject* value) {
    vs::Ref host = check_str(kHost, value);
    if (!host) return nullptr;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    if (len == 0) {
        PyErr_SetString(PyExc_ValueError, "ClickHouseConfig: 'host' must not be empty");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%') {
            PyErr_Format(PyExc_ValueError, "ClickHouseConfig: 'host' must be a host name or address, got %R", value);
            return nullptr;
        }
    }
    return host;
}

vs::Ref check_port(PyObject* value) {
    if (!PyLong_Check(value) || PyBool_Check(value)) return refuse_type(kPort, value, "int");
    int overflow = 0;
    long port = PyLong_AsLongAndOverflow(value, &overflow);
    if (port == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || port < 1 || port > 65535) {
        PyErr_Format(PyExc_ValueError, "ClickHouseConfig: 'port' must be between 1 and 65535, got %R", value);
        return nullptr;
    }
    return vs::Ref::steal(PyLong_FromLong(port));
}

// Seconds, int or float; 0 means no limit.
vs::Ref check_timeout(Field f, PyObject* value) {
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
        return refuse_type(f, value, "int or float (seconds)");
    double seconds = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "ClickHouseConfig: '%s' is out of range for a number of seconds",
                     kFieldNames[f]);
        return nullptr;
    }
    if (std::isnan(seconds) || seconds < 0) {
        PyErr_Format(PyExc_ValueError, "ClickHouseConfig: '%s' must be a non-negative number of seconds, got %R",
                     kFieldNames[f], value);
        return nullptr;
    }
    return vs::Ref::borrow(value);
}

// Bytes, 0 meaning no limit. The cap must fit a Py_ssize_t so that a client can hold it as a size
// without a conversion that fails at request time; no response could come near that anyway.
vs::Ref check_byte_count(Field f, PyObject* value) {
    if (!PyLong_Check(value) || PyBool_Check(value)) return refuse_type(f, value, "int (bytes)");
    int overflow = 0;
    long long bytes = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (bytes == -1 && PyErr_Occurred()) return nullptr;
    if (overflow > 0 || bytes > PY_SSIZE_T_MAX) {
        PyErr_Format(PyExc_ValueError, "ClickHouseConfig: '%s' is out of range for a number of bytes (at most %zd)",
                     kFieldNames[f], PY_SSIZE_T_MAX);
        return nullptr;
    }
    if (overflow < 0 || bytes < 0) {
        PyErr_Format(PyExc_ValueError,
                     "ClickHouseConfig: '%s' must be a non-negative number of bytes (0 for no limit), got %R",
                     kFieldNames[f], value);
        return nullptr;
    }
    // Stored as a plain int, as the port is, whatever int subclass was given.
    return vs::Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(bytes)));
}

// A file or folder path handed to the TLS library, "" meaning unset. It travels as a C string, so a
// NUL would silently cut it to another path; the value is not shown, as a caller may have passed
// the wrong thing (a key's contents instead of its path).
vs::Ref check_path(Field f, PyObject* value) {
    vs::Ref path = check_str(f, value);
    if (!path) return nullptr;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (PyUnicode_READ_CHAR(value, i) == 0) {
            PyErr_Format(PyExc_ValueError, "ClickHouseConfig: '%s' must be a path without NUL characters",
                         kFieldNames[f]);
            return nullptr;
        }
    }
    return path;
}

// Server settings every request of a client sends (vs::check_server_settings), kept as a read-only
// view of a copy: the record stays immutable whatever the caller does to its dict.
vs::Ref check_settings(PyObject* value) {
    if (!PyDict_Check(value) && !Py_IS_TYPE(value, &PyDictProxy_Type))
        return refuse_type(kSettings, value, "a dict of setting names to values");
    vs::Ref copy = settings_dict(value);
    if (!copy || !vs::check_server_settings(copy.get(), "ClickHouseConfig: 'settings'")) return nullptr;
    return vs::Ref::steal(PyDictProxy_New(copy.get()));
}

vs::Ref check_protocol(PyObject* value) {
    vs::Ref protocol = check_str(kProtocol, value);
    if (!protocol) return nullptr;
    if (PyUnicode_CompareWithASCIIString(value, "http") != 0) {
        PyErr_Format(PyExc_ValueError,
                     "ClickHouseConfig: unknown protocol %R: 'http' is the only wire protocol this client speaks "
                     "(ClickHouse's HTTP interface; use secure=True for HTTPS)",
                     value);
        return nullptr;
    }
    return protocol;
}

}  // namespace

vs::Ref check_value(Field f, PyObject* value) {
    switch (f) {
        case kHost: return check_host(value);
        case kPort: return check_port(value);
        case kProtocol: return check_protocol(value);
        case kConnectTimeout:
        case kSendReceiveTimeout: return check_timeout(f, value);
        case kSecure:
        case kHttpVerify:
        case kCompression: return check_bool(f, value);
        case kDatabase:
        case kUsername:
        case kPassword:
        case kLogName: return check_str(f, value);
        case kMaxResponseBytes: return check_byte_count(f, value);
        case kTlsCaFile:
        case kTlsCaPath:
        case kTlsCertFile:
        case kTlsKeyFile: return check_path(f, value);
        case kSettings: return check_settings(value);
        case kFieldCount: break;
    }
    return nullptr;
}

}  // namespace config
