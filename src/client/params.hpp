// The statement text of an operation: the SQL as given, or with its %(name)s placeholders filled.
#pragma once
#include <support.hpp>

#include <string>
#include <string_view>

namespace client {

// Without params the text is the str's own UTF-8 (no copy, `storage` unused). With a params dict,
// %(name)s becomes the literal of params[name] and %% a percent sign, built in `storage`; any other
// use of % is refused, and so is a missing name or an unsupported value, before anything is sent.
bool statement_text(PyObject* sql, PyObject* params, std::string& storage, std::string_view& text);

}  // namespace client
