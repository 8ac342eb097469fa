// The response headers a ClickHouse server adds that the client reads: the statement's summary, its
// id, and what an error response or a streamed error carries.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace client {

struct ResponseHeaders {
    std::string summary;         // X-ClickHouse-Summary: a flat JSON object (current servers)
    std::string query_id;        // X-ClickHouse-Query-Id
    std::string exception_code;  // X-ClickHouse-Exception-Code, of an error before the body (20.3 on)
    std::string exception_tag;   // X-ClickHouse-Exception-Tag: marks an error written into the body (25.11 on)

    void clear();
    // Takes one header line as curl hands it over ("Name: value\r\n"; the status line too).
    void take(std::string_view line);
    // curl's CURLOPT_HEADERFUNCTION, with a ResponseHeaders as its data.
    static size_t on_header(char* data, size_t size, size_t count, void* self);
};

}  // namespace client
