#include "python_types.hpp"

namespace native {
namespace {

// Imports module.attr once; the reference is deliberately never released (like a C static type).
PyObject* cached(PyObject*& slot, const char* module, const char* attr) {
    if (slot) return slot;
    vs::Ref m = vs::Ref::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    slot = PyObject_GetAttrString(m.get(), attr);
    return slot;
}

}  // namespace

PyObject* decimal_class() {
    static PyObject* slot = nullptr;
    return cached(slot, "decimal", "Decimal");
}
PyObject* uuid_class() {
    static PyObject* slot = nullptr;
    return cached(slot, "uuid", "UUID");
}
PyObject* ipv4_class() {
    static PyObject* slot = nullptr;
    return cached(slot, "ipaddress", "IPv4Address");
}
PyObject* ipv6_class() {
    static PyObject* slot = nullptr;
    return cached(slot, "ipaddress", "IPv6Address");
}
PyObject* utc_zone() {
    if (!datetime_api()) return nullptr;
    return PyDateTime_TimeZone_UTC;
}

vs::Ref zone_info(const std::string& name) {
    static PyObject* slot = nullptr;
    PyObject* cls = cached(slot, "zoneinfo", "ZoneInfo");
    if (!cls) return nullptr;
    vs::Ref key = vs::Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return nullptr;
    vs::Ref zone = vs::Ref::steal(PyObject_CallOneArg(cls, key.get()));
    if (!zone) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Format(PyExc_ValueError, "unknown time zone in ClickHouse type: %R", key.get());
    }
    return zone;
}

}  // namespace native
