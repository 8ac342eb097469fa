// Date, Date32, DateTime and DateTime64: datetime.date and datetime.datetime values, naive (UTC) or
// aware in the zone the type names; Time and Time64: datetime.timedelta values.
#include "native/columns/dates.hpp"

#include "native/calendar.hpp"
#include "native/columns/families.hpp"

#include <limits>

namespace native {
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

bool epoch_of(PyObject* value, int64_t& seconds, int& micros) {
    if (!datetime_api()) return false;
    if (!PyDate_Check(value)) return refuse(value, "datetime.datetime or datetime.date");
    int64_t days = days_from_civil(PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
                                   static_cast<unsigned>(PyDateTime_GET_DAY(value)));
    seconds = days * 86400;
    micros = 0;
    if (!PyDateTime_Check(value)) return true;
    seconds += PyDateTime_DATE_GET_HOUR(value) * 3600 + PyDateTime_DATE_GET_MINUTE(value) * 60 +
               PyDateTime_DATE_GET_SECOND(value);
    micros = PyDateTime_DATE_GET_MICROSECOND(value);
    if (PyDateTime_DATE_GET_TZINFO(value) == Py_None) return true;
    vs::Ref offset = vs::Ref::steal(PyObject_CallMethodNoArgs(value, VS_ID("utcoffset")));
    if (!offset) return false;
    if (PyDelta_Check(offset.get())) {
        int64_t off_us = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                          PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000 +
                         PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
        int64_t total = seconds * 1000000 + micros - off_us;
        seconds = floor_div(total, 1000000);
        micros = static_cast<int>(floor_mod(total, 1000000));
    }
    return true;
}

namespace {

// --- Date and Date32: days since 1970-01-01

bool read_date(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    return read_cached(c, n, 2, out, nulls, [](const char* p) { return make_date(load<uint16_t>(p)); });
}

bool read_date32(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    return read_cached(c, n, 4, out, nulls, [](const char* p) { return make_date(load<int32_t>(p)); });
}

bool day_of(PyObject* value, int64_t& days) {
    if (!datetime_api()) return false;
    if (!PyDate_Check(value)) return refuse(value, "datetime.date");
    if (PyDateTime_Check(value) && PyDateTime_DATE_GET_TZINFO(value) != Py_None) {
        int64_t seconds;
        int micros;
        if (!epoch_of(value, seconds, micros)) return false;
        days = floor_div(seconds, 86400);
    } else {
        days = days_from_civil(PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
                               static_cast<unsigned>(PyDateTime_GET_DAY(value)));
    }
    return true;
}

bool put_date(const Type& t, PyObject* value, char* dst) {
    int64_t days = 0;
    if (!day_of(value, days)) return false;
    if (days < 0 || days > 0xffff) return out_of_range(value, t);
    uint16_t v = static_cast<uint16_t>(days);
    std::memcpy(dst, &v, 2);
    return true;
}

bool put_date32(const Type& t, PyObject* value, char* dst) {
    int64_t days = 0;
    if (!day_of(value, days)) return false;
    // Date32 spans 1900-01-01 to 2299-12-31.
    if (days < days_from_civil(1900, 1, 1) || days > days_from_civil(2299, 12, 31)) return out_of_range(value, t);
    int32_t v = static_cast<int32_t>(days);
    std::memcpy(dst, &v, 4);
    return true;
}

// --- DateTime([zone]) and DateTime64(scale[, zone])

bool parse_zone(TypeParser& p, Type& t) {
    std::string zone;
    if (!p.quoted(zone)) return p.malformed();
    if (zone.empty()) return true;
    t.zone = zone_info(p.classes(), zone);
    return bool(t.zone);
}

bool parse_datetime(TypeParser& p, Type& t) {
    if (!p.eat('(')) return true;
    return parse_zone(p, t) && (p.eat(')') || p.malformed());
}

bool parse_datetime64(TypeParser& p, Type& t) {
    int64_t scale;
    if (!p.eat('(') || !p.number(scale) || scale < 0 || scale > 9) return p.malformed();
    t.scale = static_cast<int>(scale);
    if (p.eat(',') && !parse_zone(p, t)) return false;
    return p.eat(')') || p.malformed();
}

bool read_datetime(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    PyObject* zone = t.zone.get();
    return read_cached(c, n, 4, out, nulls, [zone](const char* p) { return make_datetime(load<uint32_t>(p), 0, zone); });
}

bool read_datetime64(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    int64_t unit = 1;
    for (int i = 0; i < t.scale; ++i) unit *= 10;
    PyObject* zone = t.zone.get();
    return read_cached(c, n, 8, out, nulls, [=](const char* p) {
        int64_t ticks = load<int64_t>(p);
        int64_t seconds = floor_div(ticks, unit);
        int64_t frac = floor_mod(ticks, unit);
        // Finer than microseconds cannot be held by datetime: the extra digits are dropped.
        int64_t micros = unit >= 1000000 ? frac / (unit / 1000000) : frac * (1000000 / unit);
        return make_datetime(seconds, static_cast<int>(micros), zone);
    });
}

bool put_datetime(const Type& t, PyObject* value, char* dst) {
    int64_t seconds = 0;
    if (PyLong_Check(value) && !PyBool_Check(value)) {  // seconds since the epoch
        int overflow;
        seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) return out_of_range(value, t);
    } else {
        int micros;
        if (!epoch_of(value, seconds, micros)) return false;
    }
    if (seconds < 0 || seconds > 0xffffffffLL) return out_of_range(value, t);
    uint32_t v = static_cast<uint32_t>(seconds);
    std::memcpy(dst, &v, 4);
    return true;
}

bool put_datetime64(const Type& t, PyObject* value, char* dst) {
    int64_t seconds = 0;
    int micros = 0;
    if (!epoch_of(value, seconds, micros)) return false;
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

// --- Time and Time64(scale): a signed span of time (also before midnight), datetime.timedelta

constexpr int64_t kMaxTimeSeconds = 999 * 3600 + 59 * 60 + 59;  // what the server shows and reads back

int64_t unit_of(int scale) {
    int64_t unit = 1;
    for (int i = 0; i < scale; ++i) unit *= 10;
    return unit;
}

PyObject* make_timedelta(int64_t ticks, int64_t unit) {
    if (!datetime_api()) return nullptr;
    const int64_t seconds = floor_div(ticks, unit);
    const int64_t frac = floor_mod(ticks, unit);
    // Finer than microseconds cannot be held by timedelta: the extra digits are dropped.
    const int64_t micros = unit >= 1000000 ? frac / (unit / 1000000) : frac * (1000000 / unit);
    return PyDelta_FromDSU(static_cast<int>(floor_div(seconds, 86400)), static_cast<int>(floor_mod(seconds, 86400)),
                           static_cast<int>(micros));
}

bool parse_time64(TypeParser& p, Type& t) {
    int64_t scale;
    if (!p.eat('(') || !p.number(scale) || scale < 0 || scale > 9) return p.malformed();
    t.scale = static_cast<int>(scale);
    return p.eat(')') || p.malformed();
}

bool read_time(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    return read_cached(c, n, 4, out, nulls, [](const char* p) { return make_timedelta(load<int32_t>(p), 1); });
}

bool read_time64(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    const int64_t unit = unit_of(t.scale);
    return read_cached(c, n, 8, out, nulls, [unit](const char* p) { return make_timedelta(load<int64_t>(p), unit); });
}

// Seconds and microseconds of a datetime.timedelta, or of a datetime.time (since midnight).
bool span_of(const Type& t, PyObject* value, int64_t& seconds, int64_t& micros) {
    if (!datetime_api()) return false;
    if (PyDelta_Check(value)) {
        const int64_t total = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(value)) * 86400 +
                               PyDateTime_DELTA_GET_SECONDS(value)) * 1000000 +
                              PyDateTime_DELTA_GET_MICROSECONDS(value);
        seconds = floor_div(total, 1000000);
        micros = floor_mod(total, 1000000);
    } else if (PyTime_Check(value)) {
        seconds = PyDateTime_TIME_GET_HOUR(value) * 3600 + PyDateTime_TIME_GET_MINUTE(value) * 60 +
                  PyDateTime_TIME_GET_SECOND(value);
        micros = PyDateTime_TIME_GET_MICROSECOND(value);
    } else {
        return refuse(value, "datetime.timedelta or datetime.time");
    }
    // The span keeps its sign: -1.5 s is -2 s + 0.5 s here, and -1 s when whole seconds are kept.
    if (seconds < -kMaxTimeSeconds - 1 || seconds > kMaxTimeSeconds) return out_of_range(value, t);
    return true;
}

bool put_time(const Type& t, PyObject* value, char* dst) {
    int64_t seconds = 0, micros = 0;
    if (!span_of(t, value, seconds, micros)) return false;
    // Digits finer than whole seconds are dropped toward zero, as the server does.
    if (seconds < 0 && micros) ++seconds;
    if (seconds < -kMaxTimeSeconds) return out_of_range(value, t);
    const int32_t v = static_cast<int32_t>(seconds);
    std::memcpy(dst, &v, 4);
    return true;
}

bool put_time64(const Type& t, PyObject* value, char* dst) {
    int64_t seconds = 0, micros = 0;
    if (!span_of(t, value, seconds, micros)) return false;
    const int64_t unit = unit_of(t.scale);
    int64_t total_micros = seconds * 1000000 + micros;
    // Digits finer than the column's precision are dropped toward zero.
    const int64_t ticks = unit >= 1000000 ? total_micros * (unit / 1000000) : total_micros / (1000000 / unit);
    if (ticks < -kMaxTimeSeconds * unit - (unit - 1) || ticks > kMaxTimeSeconds * unit + (unit - 1))
        return out_of_range(value, t);
    std::memcpy(dst, &ticks, 8);
    return true;
}

}  // namespace

const Family kTime{.read = read_time, .put = put_time};
const Family kTime64{.parse = parse_time64, .read = read_time64, .put = put_time64};
const Family kDate{.read = read_date, .put = put_date};
const Family kDate32{.read = read_date32, .put = put_date32};
const Family kDateTime{.parse = parse_datetime, .read = read_datetime, .put = put_datetime};
const Family kDateTime64{.parse = parse_datetime64, .read = read_datetime64, .put = put_datetime64};

}  // namespace native
