#include "server_version.hpp"

namespace client {
namespace {

// At most six digits are read, so the value always fits an int and a longer run simply stops
// there.
bool read_number(std::string_view text, size_t& at, int& out) {
    const size_t start = at;
    long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6) value = value * 10 + (text[at++] - '0');
    out = static_cast<int>(value);
    return at > start;
}

}  // namespace

bool parse_server_version(std::string_view text, int& major, int& minor) {
    size_t at = 0;
    int a, b;
    if (!read_number(text, at, a) || at >= text.size() || text[at] != '.') return false;
    ++at;
    if (!read_number(text, at, b)) return false;
    major = a;
    minor = b;
    return true;
}

}  // namespace client
