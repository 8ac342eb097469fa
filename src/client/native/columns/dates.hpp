// Dates and times as Python values, for the date and time families and those that hold them.
#pragma once
#include <Python.h>

#include <cstdint>

namespace native {

// datetime.date for a day count since 1970-01-01; ValueError naming the year when it lies outside the
// years 1 to 9999 that date can hold.
PyObject* make_date(int64_t days);

// datetime.datetime for seconds and microseconds since the epoch: naive UTC when zone is null, else aware
// in that zone. ValueError naming the year when it lies outside the years 1 to 9999 (in the zone, for
// an aware one).
PyObject* make_datetime(int64_t seconds, int microseconds, PyObject* zone);

// Seconds and microseconds since the epoch of a date or datetime. A naive value is UTC, in a column
// with a zone too: it is what the client reads from a column whose zone the server does not name, so
// that a value read and written back is the same instant. Aware values are converted.
bool epoch_of(PyObject* value, int64_t& seconds, int& micros);

}  // namespace native
