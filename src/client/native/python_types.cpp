/*
 * Imports standard-library classes lazily: each accessor fills its Classes slot from a module and
 * an attribute on the first call and afterwards returns the stored pointer, borrowed from Classes.
 * utc_zone loads the datetime C API and returns its UTC object. zone_info builds a ZoneInfo on
 * every call and turns any failure into a ValueError naming the zone.
 */
#include "python_types.hpp"

namespace native {
namespace {

// Imports module.attr into `slot` on first use.
PyObject* cached(PyObject*& slot, const char* module, const char* attr) {
    if (slot) return slot;
    vs::Ref m = vs::Ref::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    // On failure the slot stays null, so a later call imports again.
    slot = PyObject_GetAttrString(m.get(), attr);
    return slot;
}

}  // namespace

PyObject* decimal_class(Classes& classes) { return cached(classes.decimal, "decimal", "Decimal"); }
PyObject* uuid_class(Classes& classes) { return cached(classes.uuid, "uuid", "UUID"); }
PyObject* ipv4_class(Classes& classes) { return cached(classes.ipv4, "ipaddress", "IPv4Address"); }
PyObject* ipv6_class(Classes& classes) { return cached(classes.ipv6, "ipaddress", "IPv6Address"); }
PyObject* utc_zone() {
    if (!datetime_api()) return nullptr;
    return PyDateTime_TimeZone_UTC;
}

vs::Ref zone_info(Classes& classes, const std::string& name) {
    PyObject* cls = cached(classes.zone_info, "zoneinfo", "ZoneInfo");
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
