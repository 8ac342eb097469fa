#include "values.hpp"

#include "calendar.hpp"

#include <string>

namespace native {

bool is_ascii(const char* p, size_t n) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) acc |= load<uint64_t>(p + i);
    for (; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
    return (acc & 0x8080808080808080ULL) == 0;
}

PyObject* make_text(const char* p, size_t n) {
    if (n <= 1) {
        if (n == 0) return PyUnicode_New(0, 0);
        if (static_cast<uint8_t>(*p) < 0x80) return PyUnicode_FromOrdinal(static_cast<uint8_t>(*p));
    }
    if (is_ascii(p, n)) {
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (s) std::memcpy(PyUnicode_DATA(s), p, n);
        return s;
    }
    PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (s || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
    PyErr_Clear();
    return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
}

PyObject* make_wide_int(const char* p, int width, bool is_signed) {
    return vs::compat::long_from_bytes(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(width), true,
                                       is_signed);
}

PyObject* make_decimal(PyObject* cls, const char* p, int width, int scale) {
    std::string digits;
    bool negative = false;
    if (width <= 8) {
        int64_t v = width == 4 ? load<int32_t>(p) : load<int64_t>(p);
        negative = v < 0;
        uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        digits = std::to_string(mag);
    } else {
        vs::Ref n = vs::Ref::steal(make_wide_int(p, width, true));
        if (!n) return nullptr;
        int below_zero = vs::compat::long_is_negative(n.get());
        if (below_zero < 0) return nullptr;
        negative = below_zero;
        if (negative) {
            n = vs::Ref::steal(PyNumber_Negative(n.get()));
            if (!n) return nullptr;
        }
        vs::Ref s = vs::Ref::steal(PyObject_Str(n.get()));
        if (!s) return nullptr;
        Py_ssize_t len;
        const char* u = PyUnicode_AsUTF8AndSize(s.get(), &len);
        if (!u) return nullptr;
        digits.assign(u, static_cast<size_t>(len));
    }
    if (scale > 0) {
        if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(scale), 1, '.');
    }
    if (negative) digits.insert(0, 1, '-');
    vs::Ref text = vs::Ref::steal(PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
    if (!text) return nullptr;
    return PyObject_CallOneArg(cls, text.get());
}

namespace {

// A value the server holds can lie outside the years that date and datetime hold (a DateTime64 spans
// hundreds of billions of years); it is refused, naming its year, rather than wrapped into range.
std::nullptr_t beyond_python(int64_t year, const char* cls) {
    PyErr_Format(PyExc_ValueError, "year %lld is outside the years 1 to 9999 that %s can hold",
                 static_cast<long long>(year), cls);
    return nullptr;
}

}  // namespace

PyObject* make_date(int64_t days) {
    if (!datetime_api()) return nullptr;
    Civil c = civil_from_days(days);
    if (days < kFirstPythonDay || days > kLastPythonDay) return beyond_python(c.year, "datetime.date");
    return PyDateTimeAPI->Date_FromDate(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
                                        PyDateTimeAPI->DateType);
}

PyObject* make_datetime(int64_t seconds, int microseconds, PyObject* zone) {
    if (!datetime_api()) return nullptr;
    int64_t days = floor_div(seconds, 86400);
    int64_t rest = floor_mod(seconds, 86400);
    Civil c = civil_from_days(days);
    if (days < kFirstPythonDay || days > kLastPythonDay) return beyond_python(c.year, "datetime.datetime");
    int hour = static_cast<int>(rest / 3600);
    int minute = static_cast<int>(rest / 60 % 60);
    int second = static_cast<int>(rest % 60);
    vs::Ref dt = vs::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day), hour, minute, second,
        microseconds, zone ? zone : Py_None, PyDateTimeAPI->DateTimeType));
    if (!dt || !zone) return dt.release();
    // The fields above are UTC; fromutc() turns them into the zone's wall time with the right fold.
    PyObject* local = PyObject_CallMethodOneArg(zone, VS_ID("fromutc"), dt.get());
    // On the first or last day the zone's offset can carry the wall time out of datetime's years.
    if (!local && (c.year == 1 || c.year == 9999) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return beyond_python(c.year == 1 ? 0 : 10000, "datetime.datetime");
    }
    return local;
}

PyObject* make_uuid(PyObject* cls, const char* p) {
    // ClickHouse keeps a UUID as two little-endian 64-bit halves, the high half first.
    unsigned char be[16];
    uint64_t high = load<uint64_t>(p), low = load<uint64_t>(p + 8);
    for (int i = 0; i < 8; ++i) {
        be[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        be[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    vs::Ref n = vs::Ref::steal(vs::compat::long_from_bytes(be, 16, false, false));
    if (!n) return nullptr;
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* kwnames = Py_BuildValue("(s)", "int");
    if (!kwnames) return nullptr;
    PyObject* args[] = {nullptr, n.get()};
    return PyObject_Vectorcall(cls, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

}  // namespace native
