#include "literal_time.hpp"

#include <datetime.h>

#include <cinttypes>
#include <cstdio>

#include "native/calendar.hpp"

namespace client {
namespace {

// Server 18.16 reads the dates of toDate('...') and toDateTime('...', 'UTC') through a calendar table
// that covers 1970 to 2105: a day outside comes back as 1970-01-01 or wrapped, never as an error.
// Newer servers reach further (Date to 2149, Date32 and DateTime64 beyond both ends), but 18.16 has
// neither Date32 nor DateTime64, so the range here is the one every supported server reads exactly.
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kMicros = 1000000;
constexpr int64_t kLastDay = native::days_from_civil(2105, 12, 31);
constexpr int64_t kLastSecond = kLastDay * kDaySeconds + kDaySeconds - 1;

// "YYYY-MM-DD" of a day count; the year is wide, as an aware value moved to UTC may leave Python's.
void append_day(std::string& out, int64_t days) {
    const auto civil = native::civil_from_days(days);
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%04" PRId64 "-%02u-%02u", static_cast<int64_t>(civil.year), civil.month,
             civil.day);
    out += buffer;
}

void append_time_of_day(std::string& out, int64_t seconds) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", static_cast<int>(seconds / 3600),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    out += buffer;
}

// The UTC offset of an aware datetime in microseconds; 0 for a naive one, which means UTC.
bool utc_offset(const State& s, PyObject* value, int64_t& micros) {
    micros = 0;
    if (PyDateTime_DATE_GET_TZINFO(value) == Py_None) return true;
    // datetime.datetime.utcoffset itself: it asks the tzinfo and checks its answer (None, or a
    // timedelta of less than a day), whatever a subclass of datetime makes of the method.
    vs::Ref offset = vs::Ref::steal(PyObject_CallOneArg(s.utcoffset, value));
    if (!offset) return false;
    // A tzinfo whose utcoffset() is None leaves the value naive by Python's own rule; converting it
    // (astimezone) would read it in the machine's zone instead, unlike every other naive value.
    if (offset.get() == Py_None) return true;
    if (!PyDelta_Check(offset.get())) {
        PyErr_Format(PyExc_TypeError, "datetime.utcoffset() returned %s, not timedelta", vs::type_name(offset.get()));
        return false;
    }
    micros = (int64_t{PyDateTime_DELTA_GET_DAYS(offset.get())} * kDaySeconds +
              PyDateTime_DELTA_GET_SECONDS(offset.get())) * kMicros +
             PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    return true;
}

}  // namespace

bool ready_literal_time(State& s) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return false;
    Py_XSETREF(s.utcoffset, PyObject_GetAttrString(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType),
                                                   "utcoffset"));
    return s.utcoffset != nullptr;
}

bool append_date(std::string& out, PyObject* value, PyObject* name) {
    const int64_t days = native::days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                 PyDateTime_GET_DAY(value));
    if (days < 0 || days > kLastDay) {
        std::string shown;
        append_day(shown, days);
        PyErr_Format(PyExc_ValueError,
                     "parameter '%U': date %s is outside the range ClickHouse reads exactly "
                     "(1970-01-01 to 2105-12-31)",
                     name, shown.c_str());
        return false;
    }
    out += "toDate('";
    append_day(out, days);
    out += "')";
    return true;
}

// Whatever its zone, the instant is written in UTC and the literal names that zone, so the server's
// own zone cannot shift it.
bool append_datetime(const State& s, std::string& out, PyObject* value, PyObject* name) {
    int64_t offset = 0;
    if (!utc_offset(s, value, offset)) return false;
    const int64_t days = native::days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                                                 PyDateTime_GET_DAY(value));
    const int64_t local = days * kDaySeconds + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
    const int64_t micros = local * kMicros + PyDateTime_DATE_GET_MICROSECOND(value) - offset;
    const int64_t seconds = native::floor_div(micros, kMicros);
    const int64_t micro = native::floor_mod(micros, kMicros);
    if (seconds < 0 || seconds > kLastSecond) {
        std::string shown;
        append_day(shown, native::floor_div(seconds, kDaySeconds));
        append_time_of_day(shown, native::floor_mod(seconds, kDaySeconds));
        PyErr_Format(PyExc_ValueError,
                     "parameter '%U': datetime %s UTC is outside the range ClickHouse reads exactly "
                     "(1970-01-01 00:00:00 to 2105-12-31 23:59:59 UTC)",
                     name, shown.c_str());
        return false;
    }
    out += micro ? "toDateTime64('" : "toDateTime('";
    append_day(out, seconds / kDaySeconds);
    append_time_of_day(out, seconds % kDaySeconds);
    if (micro) {
        char buffer[24];
        snprintf(buffer, sizeof buffer, ".%06d', 6", static_cast<int>(micro));
        out += buffer;
    } else {
        out += '\'';
    }
    out += ", 'UTC')";
    return true;
}

}  // namespace client
