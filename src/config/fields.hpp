// The settings of a ClickHouseConfig: their names, defaults and the checks each value passes when a
// record is built. New fields go last: the order is the constructor's, the repr's and the pool's.
#pragma once
#include <support.hpp>

namespace config {

enum Field {
    kHost,
    kPort,
    kDatabase,
    kUsername,
    kPassword,
    kSecure,
    kProtocol,
    kConnectTimeout,
    kSendReceiveTimeout,
    kHttpVerify,
    kCompression,
    kLogName,
    kMaxResponseBytes,
    kTlsCaFile,
    kTlsCaPath,
    kTlsCertFile,
    kTlsKeyFile,
    kSettings,
    kFieldCount
};

// The field names in constructor order, as C strings and as interned str (nullptr if that failed).
extern const char* const kFieldNames[kFieldCount];
PyObject* field_name(Field f);

// A new reference to the default value of the field.
vs::Ref default_value(Field f);

// Checks a value passed for the field; returns the value to store (a new reference), or nullptr with
// TypeError/ValueError set.
vs::Ref check_value(Field f, PyObject* value);

// The settings field as a plain dict (a new one), for hashing, pickling and the repr: the record holds
// a read-only view.
vs::Ref settings_dict(PyObject* stored);

}  // namespace config
