// Integers of every width (also the counts of the Interval types), floats, BFloat16 and Bool:
// fixed-width values that are Python ints, floats and bools.
#include "native/columns/families.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace native {
namespace {

// --- reading

template <class T>
bool read_int(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    // Each value is loaded as sizeof(T) bytes. Signed widths widen through long long and unsigned
    // widths through unsigned long long, so every width up to 64 bits converts without loss.
    return read_fixed(c, n, sizeof(T), out, nulls, [](const char* p) -> PyObject* {
        if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(load<T>(p));
        else return PyLong_FromUnsignedLongLong(load<T>(p));
    });
}

// The width and signedness are copied into locals so the lambda can capture them by value; each
// value takes exactly t.width bytes.
bool read_wide_int(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    const int width = t.width;
    const bool is_signed = t.is_signed;
    return read_fixed(c, n, static_cast<size_t>(width), out, nulls,
                      [=](const char* p) { return make_wide_int(p, width, is_signed); });
}

bool read_float32(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    return read_fixed(c, n, 4, out, nulls, [](const char* p) { return PyFloat_FromDouble(load<float>(p)); });
}

bool read_float64(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    return read_fixed(c, n, 8, out, nulls, [](const char* p) { return PyFloat_FromDouble(load<double>(p)); });
}

// BFloat16: the upper half of a Float32's bits.
bool read_bfloat16(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    // The 16 stored bits become the upper half of a 32-bit pattern whose lower half is zero. For
    // example, 0x3F80 becomes 0x3F800000, which is 1.0f.
    return read_fixed(c, n, 2, out, nulls, [](const char* p) {
        const uint32_t bits = static_cast<uint32_t>(load<uint16_t>(p)) << 16;
        float f;
        // memcpy reinterprets the bits without casting one pointer type to another.
        std::memcpy(&f, &bits, 4);
        return PyFloat_FromDouble(f);
    });
}

bool read_bool(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    // Any nonzero byte reads as True, not only 1.
    return read_fixed(c, n, 1, out, nulls, [](const char* p) { return PyBool_FromLong(*p != 0); });
}

// --- writing

template <class T>
bool put_int(const Type& t, PyObject* value, char* dst) {
    T v;
    // Exact ints convert directly; anything else first goes through as_index. The overflow flag
    // covers values beyond long long, and the range check covers the narrower widths. For example,
    // 200 for Int8 passes the conversion but exceeds 127, so out_of_range is raised.
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        long long x;
        if (PyLong_CheckExact(value)) {
            x = PyLong_AsLongLongAndOverflow(value, &overflow);
        } else {
            vs::Ref n = as_index(value);
            if (!n) return false;
            x = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
        }
        // A -1 with an error pending marks a failed conversion. Overflow alone sets only the flag
        // and leaves no error.
        if (x == -1 && PyErr_Occurred()) return false;
        if (overflow || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
            return out_of_range(value, t);
        v = static_cast<T>(x);
    } else {
        // Exact ints are borrowed, so no new reference is made for the common case.
        vs::Ref n = PyLong_CheckExact(value) ? vs::Ref::borrow(value) : as_index(value);
        if (!n) return false;
        unsigned long long x = PyLong_AsUnsignedLongLong(n.get());
        // PyLong_AsUnsignedLongLong returns all ones with OverflowError for negative or too-large
        // ints. For example, -1 for UInt8 is reported as out of range, while any other error
        // passes through unchanged.
        if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            return out_of_range(value, t);
        }
        // For example, 70000 for UInt16 converts but exceeds 65535.
        if (x > std::numeric_limits<T>::max()) return out_of_range(value, t);
        v = static_cast<T>(x);
    }
    std::memcpy(dst, &v, sizeof v);
    return true;
}

bool put_wide_int(const Type& t, PyObject* value, char* dst) {
    vs::Ref n = as_index(value);
    if (!n) return false;
    // The int is written into t.width bytes. Only an OverflowError is turned into out_of_range;
    // other errors propagate.
    if (vs::compat::long_as_bytes(n.get(), reinterpret_cast<unsigned char*>(dst), static_cast<size_t>(t.width), true,
                                  t.is_signed) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        return out_of_range(value, t);
    }
    return true;
}

// Exact floats take the fast path. str, bytes and None are refused before PyFloat_AsDouble sees
// them.
bool as_double(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyUnicode_Check(value) || PyBytes_Check(value) || value == Py_None) return refuse(value, "float or int");
    out = PyFloat_AsDouble(value);  // ints, float subclasses, __float__/__index__ objects
    // A genuine -1.0 passes; only -1.0 together with a pending error fails.
    return !(out == -1.0 && PyErr_Occurred());
}

bool put_float64(const Type&, PyObject* value, char* dst) {
    double d = 0;
    if (!as_double(value, d)) return false;
    std::memcpy(dst, &d, 8);
    return true;
}

bool put_float32(const Type& t, PyObject* value, char* dst) {
    double d = 0;
    if (!as_double(value, d)) return false;
    // Infinities and NaN pass through, but a finite value beyond FLT_MAX is refused instead of
    // silently becoming infinite in the cast. For example, 1e39 gives out_of_range.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return out_of_range(value, t);
    float f = static_cast<float>(d);
    std::memcpy(dst, &f, 4);
    return true;
}

// As the server converts a Float32: the lower half of its bits is dropped.
bool put_bfloat16(const Type& t, PyObject* value, char* dst) {
    char wide[4];
    if (!put_float32(t, value, wide)) return false;
    // Bytes 2 and 3 of the Float32 are taken as they stand, truncating the value rather than
    // rounding it.
    std::memcpy(dst, wide + 2, 2);
    return true;
}

bool put_bool(const Type& t, PyObject* value, char* dst) {
    // Apart from True and False, only the ints 0 and 1 are taken. For example, 2 raises
    // ValueError, and 1.0 is refused because it is not an int.
    if (value == Py_True || value == Py_False) {
        *dst = value == Py_True;
        return true;
    }
    if (!PyLong_Check(value)) return refuse(value, "bool");
    int overflow;
    long x = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow || (x != 0 && x != 1)) {
        PyErr_Format(PyExc_ValueError, "%R is not a truth value for %s (use True, False, 0 or 1)", value, t.text.c_str());
        return false;
    }
    *dst = static_cast<char>(x);
    return true;
}

}  // namespace

// Shared with read_wide_int above: builds a Python int from width bytes with the given signedness.
PyObject* make_wide_int(const char* p, int width, bool is_signed) {
    return vs::compat::long_from_bytes(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(width), true,
                                       is_signed);
}

// These families supply only read and put, each working on one fixed-width value at a time.
const Family kInt8{.read = read_int<int8_t>, .put = put_int<int8_t>};
const Family kInt16{.read = read_int<int16_t>, .put = put_int<int16_t>};
const Family kInt32{.read = read_int<int32_t>, .put = put_int<int32_t>};
const Family kInt64{.read = read_int<int64_t>, .put = put_int<int64_t>};
const Family kUInt8{.read = read_int<uint8_t>, .put = put_int<uint8_t>};
const Family kUInt16{.read = read_int<uint16_t>, .put = put_int<uint16_t>};
const Family kUInt32{.read = read_int<uint32_t>, .put = put_int<uint32_t>};
const Family kUInt64{.read = read_int<uint64_t>, .put = put_int<uint64_t>};
const Family kWideInt{.read = read_wide_int, .put = put_wide_int};
const Family kFloat32{.read = read_float32, .put = put_float32};
const Family kFloat64{.read = read_float64, .put = put_float64};
const Family kBFloat16{.read = read_bfloat16, .put = put_bfloat16};
const Family kBool{.read = read_bool, .put = put_bool};

}  // namespace native
