#include "response_headers.hpp"

#include <cctype>

namespace client {
namespace {

// A header's value is kept to this much: the summary is a few hundred bytes, and a peer that sends
// more is not owed the memory.
constexpr size_t kValueBytes = 4096;

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void ResponseHeaders::clear() {
    summary.clear();
    query_id.clear();
    exception_code.clear();
    exception_tag.clear();
}

void ResponseHeaders::take(std::string_view line) {
    // A new status line (after a 100 Continue, or on a redirect) starts the headers over.
    if (line.substr(0, 5) == "HTTP/") {
        clear();
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.size() < 12 || (line[0] != 'X' && line[0] != 'x')) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    value = value.substr(0, kValueBytes);
    if (same_name(name, "X-ClickHouse-Summary")) summary.assign(value);
    else if (same_name(name, "X-ClickHouse-Query-Id")) query_id.assign(value);
    else if (same_name(name, "X-ClickHouse-Exception-Code")) exception_code.assign(value);
    else if (same_name(name, "X-ClickHouse-Exception-Tag")) exception_tag.assign(value);
}

size_t ResponseHeaders::on_header(char* data, size_t size, size_t count, void* self) {
    const size_t bytes = size * count;
    try {
        static_cast<ResponseHeaders*>(self)->take(std::string_view(data, bytes));
    } catch (...) {
        return 0;  // out of memory for a header: curl fails the transfer rather than unwind through it
    }
    return bytes;
}

}  // namespace client
