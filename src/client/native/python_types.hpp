// The standard-library classes that decoded values are made of (datetime, decimal, uuid, ipaddress,
// zoneinfo), imported on first use and kept in the client module's state: one set per module object.
#pragma once
#include <support.hpp>
#include <datetime.h>

#include <initializer_list>
#include <string>

namespace native {

// The datetime C API. datetime.h gives every translation unit its own PyDateTimeAPI pointer, so each
// one that uses the datetime macros calls this first; false with an exception set if it cannot load.
static inline bool datetime_api() {
    if (PyDateTimeAPI) return true;
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Strong references, nullptr until first used.
struct Classes {
    PyObject* decimal;
    PyObject* uuid;
    PyObject* ipv4;
    PyObject* ipv6;
    PyObject* zone_info;

    template <typename Visit>
    void each(Visit&& visit) {
        for (PyObject** member : {&decimal, &uuid, &ipv4, &ipv6, &zone_info}) visit(*member);
    }
};

// Each returns a borrowed reference (kept alive by `classes`), or nullptr with an exception set.
PyObject* decimal_class(Classes& classes);
PyObject* uuid_class(Classes& classes);
PyObject* ipv4_class(Classes& classes);
PyObject* ipv6_class(Classes& classes);
PyObject* utc_zone();

// zoneinfo.ZoneInfo(name); a zone that does not exist raises an error naming it.
vs::Ref zone_info(Classes& classes, const std::string& name);

}  // namespace native
