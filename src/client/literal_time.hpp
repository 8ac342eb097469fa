// Dates and datetimes as ClickHouse literals, refused outside the range that every supported server
// (back to 18.16) reads exactly.
#pragma once
#include "state.hpp"

#include <support.hpp>

#include <string>

namespace client {

// Imports datetime's C interface for this file, and datetime.utcoffset into the module's state; false
// with an exception set.
bool ready_literal_time(State& s);

// `value` is a datetime.date that is not a datetime: toDate('YYYY-MM-DD'), from 1970-01-01 to
// 2105-12-31; any other day raises ValueError naming `name` (the parameter).
bool append_date(std::string& out, PyObject* value, PyObject* name);

// `value` is a datetime.datetime: toDateTime('YYYY-MM-DD hh:mm:ss', 'UTC'), or toDateTime64(..., 6,
// 'UTC') with microseconds, from 1970-01-01 00:00:00 to 2105-12-31 23:59:59.999999 UTC; any other
// instant raises ValueError naming `name`. Naive values (no tzinfo, or a utcoffset() of None) are UTC.
bool append_datetime(const State& s, std::string& out, PyObject* value, PyObject* name);

}  // namespace client
