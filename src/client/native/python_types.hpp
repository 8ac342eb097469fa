// The standard-library classes that decoded values are made of (datetime, decimal, uuid, ipaddress,
// zoneinfo), imported on first use and kept for the life of the process.
#pragma once
#include <support.hpp>
#include <datetime.h>

#include <string>

namespace native {

// The datetime C API. datetime.h gives every translation unit its own PyDateTimeAPI pointer, so each
// one that uses the datetime macros calls this first; false with an exception set if it cannot load.
static inline bool datetime_api() {
    if (PyDateTimeAPI) return true;
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Each returns a borrowed reference (kept alive for the process), or nullptr with an exception set.
PyObject* decimal_class();
PyObject* uuid_class();
PyObject* ipv4_class();
PyObject* ipv6_class();
PyObject* utc_zone();

// zoneinfo.ZoneInfo(name); a zone that does not exist raises an error naming it.
vs::Ref zone_info(const std::string& name);

}  // namespace native
