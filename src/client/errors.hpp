// ClickHouseError, the one exception class of vestry.client, and the raising of errors that the
// server and the network report.
#pragma once
#include "state.hpp"

#include <support.hpp>

#include <string>
#include <string_view>

namespace client {

// Creates vestry.client.ClickHouseError and OutcomeUnknownError (a ConnectionError) and adds them to
// the module and its state; false with an exception set.
bool add_error_class(PyObject* module);

// Raises ClickHouseError from the text of a server error ("Code: 60, e.displayText() = DB::Exception:
// ..." of older servers, "Code: 60. DB::Exception: ..." of current ones). A text without a code is
// raised with code 0 and the text as its message, prefixed by `fallback_prefix`. A message longer than
// a few KiB, or one that `cut` says was cut already, is cut with a marker.
void raise_server_error(const State& s, std::string_view text, std::string_view fallback_prefix, bool cut = false);

// Finds a server error written at the end of a response body whose status was already sent as
// success (the server appends its exception text after the rows it streamed). Returns the offset of
// "Code: " or npos.
size_t find_trailing_error(std::string_view body);

}  // namespace client
