// Statements written with the server's own typed placeholders, {name:Type}: their values travel as
// param_<name> request parameters, in the server's text format, and the server binds them itself;
// nothing is written into the statement.
#pragma once
#include "state.hpp"

#include <support.hpp>

#include <string>
#include <string_view>

namespace client {

// Whether `sql` has a {name:Type} placeholder where the server reads one (not inside a string
// literal, quoted identifier or comment). A statement that also has a %(name)s placeholder there
// mixes the two forms: ValueError, and `found` is not used. false with an exception set.
bool find_server_placeholders(std::string_view sql, bool& found);

// Appends "&param_<name>=<value text>" for each placeholder of `sql`, its value taken from `params`
// (KeyError naming a missing one). false with an exception set (a value with no text form).
bool append_server_params(const State& s, std::string& out, std::string_view sql, PyObject* params);

}  // namespace client
