// Server settings given by the caller (a client-wide default in ClickHouseConfig, or per call): the
// checks every one passes, and the text each value travels as (a request parameter of the HTTP
// interface).
#pragma once
#include "ref.hpp"

#include <string>

namespace vs {

// `settings` must be a dict of str names to str, int, float or bool values. Names are identifiers
// and not those the client sets itself (query, database, default_format, user, password, query_id,
// param_..., ...); values have no NUL and floats are finite. TypeError or ValueError prefixed by
// `where` otherwise ("ClickHouseConfig: 'settings'", "argument 'settings'").
bool check_server_settings(PyObject* settings, const char* where);

// The value's text as a request parameter: bool as 1 or 0, int in decimal, float by repr, str as it
// is (UTF-8). The value must have passed check_server_settings; false with an exception set.
bool server_setting_text(PyObject* value, std::string& out);

}  // namespace vs
