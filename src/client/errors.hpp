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
// ..." of older servers, "Code: 60. DB::Exception: ... (UNKNOWN_TABLE) (version ...)" of current
// ones, whose error name becomes `name`). `header_code`, the X-ClickHouse-Exception-Code header when
// the server sent one, gives the code. A text without a code is raised with the header's code (else 0)
// and the text as its message, prefixed by `fallback_prefix`. A message longer than a few KiB, or one
// that `cut` says was cut already, is cut with a marker.
void raise_server_error(const State& s, std::string_view text, std::string_view fallback_prefix, bool cut = false,
                        std::string_view header_code = {});

// Finds a server error written at the end of a response body whose status was already sent as
// success (the server appends its exception text after the rows it streamed). Returns the offset of
// "Code: " or npos.
size_t find_trailing_error(std::string_view body);

// Finds the error that servers from 25.11 write into a streamed body between markers holding the
// response's X-ClickHouse-Exception-Tag `tag`:
//   __exception__<tag>\r\n<error text>\n<its size> <tag>__exception__\r\n
// Sets `text` to the error text; false when `body` (its end) holds no such error.
bool find_tagged_error(std::string_view body, std::string_view tag, std::string_view& text);

}  // namespace client
