// The server's version, which a client asks for once (SELECT version()) when something depends on it,
// and what depends on it.
#pragma once
#include <string_view>

namespace client {

// "18.16.1", "24.8.4.13": the first two numbers; false for anything else.
bool parse_server_version(std::string_view text, int& major, int& minor);

// Whether a server of this major version binds {name:Type} placeholders from param_<name> request
// parameters (18.16 reads param_x as an unknown setting).
inline bool binds_query_parameters(int major) { return major >= 19; }

}  // namespace client
