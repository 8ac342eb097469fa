/*
 * Turns one Python value into the little-endian bytes of one fixed-width column value.
 * converter_for picks a put_* function by the column's Kind, width and signedness. Each put_*
 * checks the value's Python type and converts it exactly, or sets an error saying why it cannot:
 * TypeError through refuse, OverflowError through out_of_range, and ValueError for bad text or
 * non-members. It writes dst only on success. Dates and datetimes go through epoch_of, which
 * applies the column's zone and any aware offset to get UTC seconds and microseconds; decimals go
 * through an exact digit string and rescale.
 */
#include "converters.hpp"

#include "calendar.hpp"
#include "cursor.hpp"
#include "python_types.hpp"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace native {
namespace {

// Always returns false, so callers can write `return refuse(...)` and report the value's own type
// name next to the accepted ones.
bool refuse(PyObject* value, const char* expected) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", expected, vs::type_name(value));
    return false;
}

// Returns false like refuse; the message quotes the value's repr and the column type's text, not
// the converted number.
bool out_of_range(PyObject* value, const Type& t) {
    PyErr_Format(PyExc_OverflowError, "%R is out of range for %s", value, t.text.c_str());
    return false;
}

// The int value of an int or of an object with __index__ (numpy integers, ...), never of a float or str.
vs::Ref as_index(PyObject* value) {
    // A bool passes here as an int because bool subclasses int. None, and anything whose type has
    // no nb_index slot, is refused before PyNumber_Index is called, so a float or str gets a
    // TypeError naming int.
    if (PyLong_Check(value)) return vs::Ref::borrow(value);
    if (value == Py_None || !Py_TYPE(value)->tp_as_number || !Py_TYPE(value)->tp_as_number->nb_index) {
        refuse(value, "int");
        return nullptr;
    }
    // PyNumber_Index returns a new reference, or null with its error set, which is why the result
    // is stolen.
    return vs::Ref::steal(PyNumber_Index(value));
}

template <class T>
bool put_int(const Type& t, PyObject* value, char* dst) {
    // Signed columns are read through long long and unsigned ones through unsigned long long; the
    // result is then range-checked against T before the narrowing cast.
    T v;
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        long long x;
        // Exact ints skip the __index__ step. Int subclasses and numpy-style integers are first
        // turned into a plain int.
        if (PyLong_CheckExact(value)) {
            x = PyLong_AsLongLongAndOverflow(value, &overflow);
        } else {
            vs::Ref n = as_index(value);
            if (!n) return false;
            x = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
        }
        // -1 is a legal result, so it means failure only when an error is also pending; overflow
        // past long long is reported through the flag instead.
        if (x == -1 && PyErr_Occurred()) return false;
        // For example, T = int8_t given 200 gives x = 200 > 127, so the caller sees an
        // OverflowError quoting 200.
        if (overflow || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
            return out_of_range(value, t);
        v = static_cast<T>(x);
    } else {
        // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError, so it falls into the
        // same out-of-range report as a value that is too large.
        vs::Ref n = PyLong_CheckExact(value) ? vs::Ref::borrow(value) : as_index(value);
        if (!n) return false;
        unsigned long long x = PyLong_AsUnsignedLongLong(n.get());
        if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // Only an OverflowError is rewritten; any other pending error is returned unchanged.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            return out_of_range(value, t);
        }
        // For example, T = uint16_t given 70000 gives x = 70000 > 65535, which is out of range.
        if (x > std::numeric_limits<T>::max()) return out_of_range(value, t);
        v = static_cast<T>(x);
    }
    // memcpy keeps host byte order, which the static_assert in cursor.hpp pins to little-endian,
    // the Native order.
    std::memcpy(dst, &v, sizeof v);
    return true;
}

// Handles integer columns wider than 8 bytes. The int is written as exactly t.width bytes with the
// column's signedness, and an OverflowError from long_as_bytes becomes the usual out-of-range
// message.
bool put_wide_int(const Type& t, PyObject* value, char* dst) {
    vs::Ref n = as_index(value);
    if (!n) return false;
    if (vs::compat::long_as_bytes(n.get(), reinterpret_cast<unsigned char*>(dst), static_cast<size_t>(t.width), true,
                                  t.is_signed) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        return out_of_range(value, t);
    }
    return true;
}

bool as_double(PyObject* value, double& out) {
    // Exact floats are read straight from the object, with no call.
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    // str, bytes and None are refused up front, so their error names the accepted types.
    if (PyUnicode_Check(value) || PyBytes_Check(value) || value == Py_None) return refuse(value, "float or int");
    out = PyFloat_AsDouble(value);  // ints, float subclasses, __float__/__index__ objects
    // -1.0 is a valid value, so it counts as failure only together with a pending error.
    return !(out == -1.0 && PyErr_Occurred());
}

bool put_float64(const Type&, PyObject* value, char* dst) {
    double d;
    if (!as_double(value, d)) return false;
    std::memcpy(dst, &d, 8);
    return true;
}

bool put_float32(const Type& t, PyObject* value, char* dst) {
    double d;
    if (!as_double(value, d)) return false;
    // Finite values beyond float's range are refused rather than cast to infinity, while inf and
    // nan pass through. For example, 1e39 > FLT_MAX (about 3.4e38) is out of range, but
    // float('inf') is stored as infinity.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return out_of_range(value, t);
    // A value within range is rounded to the nearest float, so digits beyond float precision are
    // lost.
    float f = static_cast<float>(d);
    std::memcpy(dst, &f, 4);
    return true;
}

bool put_bool(const Type& t, PyObject* value, char* dst) {
    // True and False are singletons, so identity comparison is enough.
    if (value == Py_True || value == Py_False) {
        *dst = value == Py_True;
        return true;
    }
    // Other ints, including subclasses, are accepted only when equal to 0 or 1. For example, 2 or
    // 10**30 gets a ValueError, while a float gets a TypeError.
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

// Seconds and microseconds since the epoch of a date or datetime. Naive values are read in `zone` when
// the column has one, else as UTC; aware values are converted.
bool epoch_of(PyObject* value, PyObject* zone, int64_t& seconds, int& micros) {
    // Works in seconds plus microseconds from days_from_civil; the local time is corrected by
    // utcoffset() only when there is a tzinfo.
    if (!datetime_api()) return false;
    if (!PyDate_Check(value)) return refuse(value, "datetime.datetime or datetime.date");
    int64_t days = days_from_civil(PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
                                   static_cast<unsigned>(PyDateTime_GET_DAY(value)));
    seconds = days * 86400;
    micros = 0;
    PyObject* tz = nullptr;
    vs::Ref local;
    // datetime is a subclass of date, so PyDate_Check above let both through; only datetimes carry
    // a time, fold and tzinfo.
    if (PyDateTime_Check(value)) {
        seconds += PyDateTime_DATE_GET_HOUR(value) * 3600 + PyDateTime_DATE_GET_MINUTE(value) * 60 +
                   PyDateTime_DATE_GET_SECOND(value);
        micros = PyDateTime_DATE_GET_MICROSECOND(value);
        tz = PyDateTime_DATE_GET_TZINFO(value);
        if (tz == Py_None) tz = nullptr;
        // A naive datetime in a zoned column is rebuilt as an aware datetime in that zone. Its
        // fold is kept, so the offset picks the intended side of a repeated local hour.
        if (!tz && zone) {
            local = vs::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value),
                PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value),
                micros, zone, PyDateTime_DATE_GET_FOLD(value), PyDateTimeAPI->DateTimeType));
            if (!local) return false;
            value = local.get();
            tz = zone;
        }
    } else if (zone) {
        local = vs::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
            PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value), 0, 0, 0, 0, zone,
            PyDateTimeAPI->DateTimeType));
        if (!local) return false;
        value = local.get();
        tz = zone;
    }
    if (tz) {
        vs::Ref offset = vs::Ref::steal(PyObject_CallMethodNoArgs(value, VS_ID("utcoffset")));
        if (!offset) return false;
        // When utcoffset gives anything but a timedelta, for example None from a tzinfo without an
        // offset, the wall-clock value stands as UTC.
        if (PyDelta_Check(offset.get())) {
            int64_t off_us = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                              PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000 +
                             PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
            // Worked example: epoch day 0 at 00:00:00.500000 with offset +01:00 gives total =
            // 500000 - 3600000000 = -3599500000. floor_div gives seconds = -3600 and floor_mod
            // gives micros = 500000, so micros stays non-negative.
            int64_t total = seconds * 1000000 + micros - off_us;
            seconds = floor_div(total, 1000000);
            micros = static_cast<int>(floor_mod(total, 1000000));
        }
    }
    return true;
}

bool put_date(const Type& t, PyObject* value, char* dst) {
    if (!datetime_api()) return false;
    if (!PyDate_Check(value)) return refuse(value, "datetime.date");
    int64_t days;
    // Only aware datetimes are shifted to UTC. Naive datetimes and dates keep their calendar day,
    // and the time is dropped.
    if (PyDateTime_Check(value) && PyDateTime_DATE_GET_TZINFO(value) != Py_None) {
        int64_t seconds;
        int micros;
        if (!epoch_of(value, nullptr, seconds, micros)) return false;
        // floor_div sends an instant just before epoch midnight (seconds = -1) to day -1, not 0.
        days = floor_div(seconds, 86400);
    } else {
        days = days_from_civil(PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
                               static_cast<unsigned>(PyDateTime_GET_DAY(value)));
    }
    if (t.kind == Kind::Date) {
        // Date is an unsigned 16-bit day count, so it holds days 0 to 65535; for example, day
        // 70000 or day -1 is refused.
        if (days < 0 || days > 0xffff) return out_of_range(value, t);
        uint16_t v = static_cast<uint16_t>(days);
        std::memcpy(dst, &v, 2);
    } else {
        // Date32 spans 1900-01-01 to 2299-12-31.
        if (days < days_from_civil(1900, 1, 1) || days > days_from_civil(2299, 12, 31)) return out_of_range(value, t);
        int32_t v = static_cast<int32_t>(days);
        std::memcpy(dst, &v, 4);
    }
    return true;
}

bool put_datetime(const Type& t, PyObject* value, char* dst) {
    int64_t seconds;
    // Ints other than bools are taken as epoch seconds as they are, with no zone applied.
    if (PyLong_Check(value) && !PyBool_Check(value)) {  // seconds since the epoch
        int overflow;
        seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) return out_of_range(value, t);
    } else {
        int micros;
        // The microseconds are dropped. Because epoch_of floors, a pre-epoch instant rounds down
        // to the earlier second.
        if (!epoch_of(value, t.zone.get(), seconds, micros)) return false;
    }
    // DateTime is an unsigned 32-bit second count, 0 to 4294967295.
    if (seconds < 0 || seconds > 0xffffffffLL) return out_of_range(value, t);
    uint32_t v = static_cast<uint32_t>(seconds);
    std::memcpy(dst, &v, 4);
    return true;
}

bool put_datetime64(const Type& t, PyObject* value, char* dst) {
    int64_t seconds;
    int micros;
    if (!epoch_of(value, t.zone.get(), seconds, micros)) return false;
    // unit is 10**scale, the number of ticks per second.
    int64_t unit = 1;
    for (int i = 0; i < t.scale; ++i) unit *= 10;
    // Digits finer than the column's precision are dropped, as for DateTime.
    int64_t frac = unit >= 1000000 ? static_cast<int64_t>(micros) * (unit / 1000000) : micros / (1000000 / unit);
    // In 128 bits: in the first second of the range (1677-09-21 00:12:43 for DateTime64(9)) the whole
    // seconds alone lie below int64, and only the fraction brings the ticks back in.
    const __int128 wide = static_cast<__int128>(seconds) * unit + frac;
    if (wide < std::numeric_limits<int64_t>::min() || wide > std::numeric_limits<int64_t>::max())
        return out_of_range(value, t);
    const int64_t ticks = static_cast<int64_t>(wide);
    std::memcpy(dst, &ticks, 8);
    return true;
}

// Multiplies the decimal digit string by 10**shift, exactly, without leading zeros ("0" for zero).
// False when a negative shift would drop a non-zero digit.
bool rescale(std::string& digits, int64_t shift) {
    // Leading zeros are stripped first, so a non-zero number's digit string starts with a non-zero
    // digit.
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        // An empty or all-zero string becomes "0" for any shift.
        digits.assign(1, '0');
        return true;
    }
    digits.erase(0, first);
    if (shift >= 0) {
        // More than 80 zeros cannot fit any Decimal; stop growing (the precision check refuses it).
        digits.append(static_cast<size_t>(std::min<int64_t>(shift, 80)), '0');
        return true;
    }
    size_t drop = static_cast<size_t>(-shift);
    // Because leading zeros are gone, dropping every digit would always lose a non-zero one. For
    // example, "5" with shift -1 (0.5) is refused.
    if (drop >= digits.size()) return false;
    // The dropped tail must be all zeros. For example, "12300" with shift -2 gives "123", but with
    // shift -3 the '3' would be lost, so the call fails.
    if (digits.find_first_not_of('0', digits.size() - drop) != std::string::npos) return false;
    digits.resize(digits.size() - drop);
    return true;
}

// The scaled integer of a Decimal, int or numeric str for Decimal(P, S): exact, or an error saying why not.
bool put_decimal(const Type& t, PyObject* value, char* dst) {
    // Decimal instances of the column's class table are accepted; the other branches build one
    // from a str.
    PyObject* cls = decimal_class(*t.classes);
    if (!cls) return false;
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
    // Ints are taken digit for digit with exponent 0. Floats never reach this path: they fall into
    // refuse below.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        // int's own text, never a subclass's __str__ ("E.A" for an int-valued Enum member).
        vs::Ref text = vs::Ref::steal(PyLong_Type.tp_repr(value));
        if (!text) return false;
        const char* s = PyUnicode_AsUTF8(text.get());
        if (!s) return false;
        negative = *s == '-';
        digits = s + negative;
    } else {
        vs::Ref dec;
        // Decimal subclasses are accepted as they are; a str is parsed by the Decimal constructor,
        // and any failure is replaced by one ValueError.
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(cls))) {
            dec = vs::Ref::borrow(value);
        } else if (PyUnicode_Check(value)) {
            dec = vs::Ref::steal(PyObject_CallOneArg(cls, value));
            if (!dec) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "%R is not a decimal number", value);
                return false;
            }
        } else {
            return refuse(value, "decimal.Decimal, int or str");
        }
        // Through the Decimal class itself: a subclass's as_tuple() could return anything.
        vs::Ref parts = vs::Ref::steal(PyObject_CallMethodOneArg(cls, VS_ID("as_tuple"), dec.get()));
        if (!parts) return false;
        PyObject* sign = PyTuple_GetItem(parts.get(), 0);
        PyObject* digit_tuple = PyTuple_GetItem(parts.get(), 1);
        PyObject* exp = PyTuple_GetItem(parts.get(), 2);
        if (!sign || !digit_tuple || !exp) return false;
        // NaN and infinities have a str exponent in as_tuple(), so they are refused as not finite.
        if (!PyLong_Check(exp)) {
            PyErr_Format(PyExc_ValueError, "%R is not a finite number", value);
            return false;
        }
        // The sign field is 0 for positive and 1 for negative.
        negative = PyObject_IsTrue(sign) == 1;
        int overflow;
        exponent = PyLong_AsLongLongAndOverflow(exp, &overflow);
        if (overflow) return out_of_range(value, t);
        Py_ssize_t nd = PyTuple_GET_SIZE(digit_tuple);
        digits.reserve(static_cast<size_t>(nd));
        for (Py_ssize_t i = 0; i < nd; ++i)
            digits.push_back(static_cast<char>('0' + PyLong_AsLong(PyTuple_GET_ITEM(digit_tuple, i))));
    }
    // Shifting by exponent + scale yields the stored integer. For Decimal(P, 2): "1.230" has
    // digits "1230" and exponent -3, so the shift is -1 and the result is "123"; "1.234" fails the
    // shift and gets the decimal-places ValueError; int 5 becomes "500".
    if (!rescale(digits, exponent + t.scale)) {
        if (PyErr_Occurred()) return false;
        PyErr_Format(PyExc_ValueError, "%R has more than %d decimal places for %s", value, t.scale, t.text.c_str());
        return false;
    }
    // After rescaling, the digit count is the value's precision. For example, with P = 4 and S =
    // 2, 123.45 gives "12345", whose 5 digits exceed 4, so it is out of range.
    if (digits.size() > static_cast<size_t>(t.precision)) return out_of_range(value, t);
    if (negative) digits.insert(0, 1, '-');
    // Columns of 4 or 8 bytes parse the signed digit text with from_chars; the 4-byte case stores
    // the cast int32 value.
    if (t.width <= 8) {
        long long x = 0;
        const char* end = digits.data() + digits.size();
        auto parsed = std::from_chars(digits.data(), end, x);
        if (parsed.ec != std::errc() || parsed.ptr != end) return out_of_range(value, t);
        if (t.width == 4) {
            int32_t v = static_cast<int32_t>(x);
            std::memcpy(dst, &v, 4);
        } else {
            std::memcpy(dst, &x, 8);
        }
        return true;
    }
    // Wider decimals are rebuilt as a Python int from the signed digit text and written as t.width
    // signed bytes.
    vs::Ref n = vs::Ref::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    if (!n) return false;
    return vs::compat::long_as_bytes(n.get(), reinterpret_cast<unsigned char*>(dst), static_cast<size_t>(t.width), true,
                                     true) == 0;
}

// A Python object of class `cls`, built from a str when given one.
vs::Ref coerce(PyObject* value, PyObject* cls, const char* expected) {
    // A null class means the class lookup already failed, so nothing else is done.
    if (!cls) return nullptr;
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(cls))) return vs::Ref::borrow(value);
    if (!PyUnicode_Check(value)) {
        refuse(value, expected);
        return nullptr;
    }
    // A str is passed to the class constructor, and that constructor's own error, for a malformed
    // string, is what the caller sees.
    return vs::Ref::steal(PyObject_CallOneArg(cls, value));
}

bool put_uuid(const Type& t, PyObject* value, char* dst) {
    vs::Ref u = coerce(value, uuid_class(*t.classes), "uuid.UUID or str");
    if (!u) return false;
    // UUID.int is the 128-bit value, turned here into 16 big-endian bytes.
    vs::Ref n = vs::Ref::steal(PyObject_GetAttr(u.get(), VS_ID("int")));
    unsigned char be[16];
    if (!n || vs::compat::long_as_bytes(n.get(), be, 16, false, false) < 0) return false;
    // Two little-endian 64-bit halves, the high half first.
    for (int i = 0; i < 8; ++i) {
        dst[i] = static_cast<char>(be[7 - i]);
        dst[8 + i] = static_cast<char>(be[15 - i]);
    }
    return true;
}

bool put_ipv4(const Type& t, PyObject* value, char* dst) {
    vs::Ref n;
    // Ints other than bools are used as the address number directly; otherwise int() of an
    // IPv4Address gives the number.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        n = vs::Ref::borrow(value);
    } else {
        vs::Ref a = coerce(value, ipv4_class(*t.classes), "ipaddress.IPv4Address or str");
        if (!a) return false;
        n = vs::Ref::steal(PyNumber_Long(a.get()));
        if (!n) return false;
    }
    unsigned long long x = PyLong_AsUnsignedLongLong(n.get());
    // Negative ints raise inside PyLong_AsUnsignedLongLong; that error is cleared and reported as
    // out of range, just like 2**32.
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
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(v4))) {
        // An IPv4 address is stored in its IPv4-mapped IPv6 form, as ClickHouse does.
        vs::Ref packed = vs::Ref::steal(PyObject_GetAttr(value, VS_ID("packed")));
        if (!packed) return false;
        if (!PyBytes_Check(packed.get()) || PyBytes_GET_SIZE(packed.get()) != 4) return refuse(value, "an IPv4 address");
        // Ten zero bytes, two 0xff bytes, then the four IPv4 bytes in network order make the
        // ::ffff:a.b.c.d form.
        std::memset(dst, 0, 10);
        dst[10] = dst[11] = static_cast<char>(0xff);
        std::memcpy(dst + 12, PyBytes_AS_STRING(packed.get()), 4);
        return true;
    }
    a = coerce(value, ipv6_class(*t.classes), "ipaddress.IPv6Address or str");
    if (!a) return false;
    vs::Ref packed = vs::Ref::steal(PyObject_GetAttr(a.get(), VS_ID("packed")));
    if (!packed) return false;
    if (!PyBytes_Check(packed.get()) || PyBytes_GET_SIZE(packed.get()) != 16) return refuse(value, "an IPv6 address");
    // packed is already in network order, so the 16 bytes are copied unchanged.
    std::memcpy(dst, PyBytes_AS_STRING(packed.get()), 16);
    return true;
}

bool put_enum(const Type& t, PyObject* value, char* dst) {
    int64_t v = 0;
    bool found = false;
    if (PyUnicode_Check(value)) {
        Py_ssize_t len;
        const char* s = PyUnicode_AsUTF8AndSize(value, &len);
        if (!s) return false;
        std::string_view name(s, static_cast<size_t>(len));
        // Names match byte for byte against the UTF-8 of the str, in a linear scan; the first
        // match wins.
        for (const auto& item : t.items)
            if (item.name == name) {
                v = item.value;
                found = true;
                break;
            }
    } else if (PyLong_Check(value) && !PyBool_Check(value)) {
        int overflow;
        long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
        for (const auto& item : t.items)
            if (!overflow && item.value == x) {
                v = x;
                found = true;
                break;
            }
    } else {
        return refuse(value, "str (an element name) or int");
    }
    if (!found) {
        PyErr_Format(PyExc_ValueError, "%R is not an element of %s", value, t.text.c_str());
        return false;
    }
    // A width of 1 stores an int8; any other width stores an int16.
    if (t.width == 1) {
        int8_t b = static_cast<int8_t>(v);
        std::memcpy(dst, &b, 1);
    } else {
        int16_t w = static_cast<int16_t>(v);
        std::memcpy(dst, &w, 2);
    }
    return true;
}

bool put_nothing(const Type&, PyObject* value, char* dst) {
    // Only None is accepted, and one byte is written for it.
    if (value != Py_None) return refuse(value, "None");
    *dst = '0';
    return true;
}

bool put_fixed_string(const Type& t, PyObject* value, char* dst) {
    const char* data;
    size_t len;
    vs::Ref keep;
    if (!text_bytes(value, data, len, keep)) return false;
    // The limit counts UTF-8 bytes, not characters; for example, "é" takes 2 bytes.
    if (len > static_cast<size_t>(t.width)) {
        PyErr_Format(PyExc_ValueError, "%zu bytes do not fit in %s", len, t.text.c_str());
        return false;
    }
    std::memcpy(dst, data, len);
    // Shorter values are zero-padded to the width. For example, width 4 with "ab" gives 'a', 'b',
    // 0, 0.
    std::memset(dst + len, 0, static_cast<size_t>(t.width) - len);
    return true;
}

}  // namespace

bool text_bytes(PyObject* value, const char*& data, size_t& len, vs::Ref& keep) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t n;
        // The UTF-8 buffer belongs to the str itself, so keep is left empty and data lives as long
        // as value does.
        data = PyUnicode_AsUTF8AndSize(value, &n);
        if (!data) {
            // Lone surrogates cannot be encoded, and that error is turned into a ValueError with a
            // plain explanation.
            if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "str holds characters that UTF-8 cannot encode (lone surrogates)");
            }
            return false;
        }
        len = static_cast<size_t>(n);
        return true;
    }
    if (PyBytes_Check(value)) {
        data = PyBytes_AS_STRING(value);
        len = static_cast<size_t>(PyBytes_GET_SIZE(value));
        return true;
    }
    if (PyByteArray_Check(value) || PyMemoryView_Check(value)) {
        // bytearray and memoryview contents are copied into a new bytes object, which keep owns so
        // that data stays valid for the caller.
        keep = vs::Ref::steal(PyBytes_FromObject(value));
        if (!keep) return false;
        data = PyBytes_AS_STRING(keep.get());
        len = static_cast<size_t>(PyBytes_GET_SIZE(keep.get()));
        return true;
    }
    return refuse(value, "str or bytes");
}

Converter converter_for(const Type& t) {
    switch (t.kind) {
        case Kind::Int:
            // Integers wider than 8 bytes are written by put_wide_int.
            if (t.width > 8) return put_wide_int;
            // The width is negated for signed kinds, so one key tells both apart. For example,
            // Int32 gives -4 and UInt32 gives 4.
            switch (t.width * (t.is_signed ? -1 : 1)) {
                case -1: return put_int<int8_t>;
                case -2: return put_int<int16_t>;
                case -4: return put_int<int32_t>;
                case -8: return put_int<int64_t>;
                case 1: return put_int<uint8_t>;
                case 2: return put_int<uint16_t>;
                case 4: return put_int<uint32_t>;
                // This branch covers width 8 unsigned and any other unmatched width.
                default: return put_int<uint64_t>;
            }
        case Kind::Float32: return put_float32;
        case Kind::Float64: return put_float64;
        case Kind::Bool: return put_bool;
        case Kind::FixedString: return put_fixed_string;
        case Kind::Date:
        // Both kinds share put_date, which branches on t.kind for the 16-bit or 32-bit form.
        case Kind::Date32: return put_date;
        case Kind::DateTime: return put_datetime;
        case Kind::DateTime64: return put_datetime64;
        case Kind::Decimal: return put_decimal;
        case Kind::UUID: return put_uuid;
        case Kind::IPv4: return put_ipv4;
        case Kind::IPv6: return put_ipv6;
        case Kind::Enum: return put_enum;
        case Kind::Nothing: return put_nothing;
        // Any other kind has no fixed-width converter.
        default: return nullptr;
    }
}

}  // namespace native
