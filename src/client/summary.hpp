// The server's X-ClickHouse-Summary of a statement, as the dict ClickHouseClient.last_summary gives.
#pragma once
#include <Python.h>

#include <string_view>

namespace client {

// A flat JSON object of names to numbers written as strings ({"read_rows":"1",...}) as a dict of str
// to int (a value that is not a whole number stays a str). None for "" (the server sent no summary,
// as 18.16 does not) and for text that is not such an object. New reference; nullptr with an
// exception set.
PyObject* summary_dict(std::string_view json);

}  // namespace client
