// The URL parameters of one request beyond the statement: server settings (the client's defaults
// and the call's own) and the query id.
#pragma once
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

using Settings = std::vector<std::pair<std::string, std::string>>;  // name, value text

// Appends `text` percent-encoded for a URL's query part (everything but RFC 3986's unreserved
// characters is encoded).
void append_url_escaped(std::string& out, std::string_view text);

// Reads a settings dict (checked by vs::check_server_settings under `where`) into name/value texts;
// false with an exception set.
bool read_settings(PyObject* settings, const char* where, Settings& out);

// Appends "&name=value" for each setting: the call's `settings` (a dict or None) and each default
// whose name the call does not give. false with an exception set (a bad settings argument).
bool append_settings(std::string& out, const Settings& defaults, PyObject* settings);

// Appends "&query_id=..." for a str; nothing for None; TypeError/ValueError otherwise.
bool append_query_id(std::string& out, PyObject* query_id);

}  // namespace client
