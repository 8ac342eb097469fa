// IPv4 and IPv6: ipaddress.IPv4Address and IPv6Address values (a str, and an int for IPv4, are
// accepted for writing).
#include "native/columns/coerce.hpp"
#include "native/columns/families.hpp"

namespace native {
namespace {

bool read_ipv4(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    PyObject* cls = ipv4_class(*t.classes);
    if (!cls) return false;
    // Each row is four bytes read as a uint32 and passed as an int to the IPv4 class, so
    // 2130706433 (0x7f000001) yields 127.0.0.1.
    return read_fixed(c, n, 4, out, nulls, [cls](const char* p) -> PyObject* {
        vs::Ref v = vs::Ref::steal(PyLong_FromUnsignedLong(load<uint32_t>(p)));
        return v ? PyObject_CallOneArg(cls, v.get()) : nullptr;
    });
}

bool read_ipv6(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    PyObject* cls = ipv6_class(*t.classes);
    if (!cls) return false;
    // The sixteen bytes are passed unchanged, as the packed bytes form that the ipaddress
    // constructor accepts.
    return read_fixed(c, n, 16, out, nulls, [cls](const char* p) -> PyObject* {
        vs::Ref v = vs::Ref::steal(PyBytes_FromStringAndSize(p, 16));
        return v ? PyObject_CallOneArg(cls, v.get()) : nullptr;
    });
}

bool put_ipv4(const Type& t, PyObject* value, char* dst) {
    vs::Ref n;
    // An int that is not a bool goes straight to the range check. Anything else is first coerced
    // to an IPv4 address and then turned into its integer.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        n = vs::Ref::borrow(value);
    } else {
        vs::Ref a = coerce(value, ipv4_class(*t.classes), "ipaddress.IPv4Address or str");
        if (!a) return false;
        n = vs::Ref::steal(PyNumber_Long(a.get()));
        if (!n) return false;
    }
    unsigned long long x = PyLong_AsUnsignedLongLong(n.get());
    // A negative int makes PyLong_AsUnsignedLongLong raise, and 2**32 or more fits the call but
    // not 32 bits. In both cases the error is cleared and the original value is reported as out of
    // range.
    if (PyErr_Occurred() || x > 0xffffffffULL) {
        PyErr_Clear();
        return out_of_range(value, t);
    }
    uint32_t v = static_cast<uint32_t>(x);
    std::memcpy(dst, &v, 4);
    return true;
}

bool put_ipv6(const Type& t, PyObject* value, char* dst) {
    PyObject* v4 = ipv4_class(*t.classes);
    if (!v4) return false;
    vs::Ref a;
    // IPv4 addresses are caught here so they are never handed to coerce with the IPv6 class.
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(v4))) {
        // An IPv4 address is stored in its IPv4-mapped IPv6 form, as ClickHouse does.
        vs::Ref packed = vs::Ref::steal(PyObject_GetAttr(value, VS_ID("packed")));
        if (!packed) return false;
        if (!PyBytes_Check(packed.get()) || PyBytes_GET_SIZE(packed.get()) != 4) return refuse(value, "an IPv4 address");
        std::memset(dst, 0, 10);
        dst[10] = dst[11] = static_cast<char>(0xff);
        std::memcpy(dst + 12, PyBytes_AS_STRING(packed.get()), 4);
        return true;
    }
    a = coerce(value, ipv6_class(*t.classes), "ipaddress.IPv6Address or str");
    if (!a) return false;
    vs::Ref packed = vs::Ref::steal(PyObject_GetAttr(a.get(), VS_ID("packed")));
    if (!packed) return false;
    // The packed form must be exactly 16 bytes, because that many bytes are copied into dst.
    if (!PyBytes_Check(packed.get()) || PyBytes_GET_SIZE(packed.get()) != 16) return refuse(value, "an IPv6 address");
    std::memcpy(dst, PyBytes_AS_STRING(packed.get()), 16);
    return true;
}

}  // namespace

const Family kIPv4{.read = read_ipv4, .put = put_ipv4, .atomic = Atomic::kNo};
const Family kIPv6{.read = read_ipv6, .put = put_ipv6, .atomic = Atomic::kNo};

}  // namespace native
