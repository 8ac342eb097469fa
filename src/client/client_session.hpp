// What a client keeps beside its connection: the default settings of its config, what it learned of
// the server, and what the server said of the last operation.
#pragma once
#include "request_params.hpp"

#include <string>

namespace client {

struct ClientSession {
    Settings default_settings;  // config.settings, read once by __init__
    int server_major = -1;      // the server's version, once asked (-1: not yet)
    int server_minor = 0;
    std::string last_summary;   // X-ClickHouse-Summary of the last response ("" when none)
    std::string last_query_id;  // X-ClickHouse-Query-Id of the last response
};

}  // namespace client
