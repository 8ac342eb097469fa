// The statement text of an operation: the SQL as given, or with its %(name)s placeholders filled.
#pragma once
#include "state.hpp"

#include <support.hpp>

#include <string>
#include <string_view>

namespace client {

// Without params the text is the str's own UTF-8 (no copy, `storage` unused, nothing scanned). With a
// params dict, %(name)s becomes the literal of params[name] and %% a percent sign, built in `storage`;
// any other use of %, a placeholder inside a string literal, quoted identifier or comment, a missing
// name and an unsupported or out-of-range value are refused, before anything is sent.
bool statement_text(const State& s, PyObject* sql, PyObject* params, std::string& storage, std::string_view& text);

}  // namespace client
