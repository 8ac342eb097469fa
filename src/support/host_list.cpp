/*
 * Parses the host setting into HostItem values and writes an item back as "host:port".
 * parse_host_list cuts the text at commas and hands each piece to parse_item, telling it whether
 * the text holds a single item; parse_item then takes one of three paths: a bracketed IPv6
 * address, a bare IPv6 address (only when alone), or a name with an optional port, the last two
 * checked through parse_port. Failure is reported as false plus a message in `error`. The first
 * bad item stops the parse, and items parsed before it remain in the vector.
 */
#include "host_list.hpp"

#include <algorithm>

namespace vs {
namespace {

// What would end the host part of a URL or smuggle in user information is refused, rather than sent
// somewhere unexpected; the list's own separators are refused inside a name.
bool allowed_in_name(unsigned char c) {
    // Bytes at or below space (controls, space) and DEL fail, as do the listed separators. Bytes
    // of 0x80 and above pass.
    return c > ' ' && c != 0x7f && c != '/' && c != '\\' && c != '?' && c != '#' && c != '@' && c != '%' &&
           c != ',' && c != ':' && c != '[' && c != ']';
}

bool allowed_in_ipv6(char c) {
    // Only ASCII hex digits, ':' and '.' are allowed; the dot lets an address ending in dotted
    // IPv4 form through.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::string quoted(std::string_view item) {
    // The item is wrapped in single quotes as is, with no escaping.
    std::string out(1, '\'');
    out.append(item);
    out += '\'';
    return out;
}

// Returning false lets every caller store the message and fail in one statement.
bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// The digits after "host:"; 1 to 65535.
bool parse_port(std::string_view item, std::string_view digits, long& port, std::string& error) {
    // Five digits at most keeps std::stol within range, so it cannot throw; signs and spaces fail
    // the digit test.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(error, "item " + quoted(item) + " has a bad port: it must be a number from 1 to 65535");
    // Leading zeros are accepted: "080" gives 80, while "0" and "65536" fail the range check
    // below.
    port = std::stol(std::string(digits));
    if (port < 1 || port > 65535)
        return fail(error, "item " + quoted(item) + " has a bad port: it must be a number from 1 to 65535");
    return true;
}

bool parse_item(std::string_view item, bool alone, HostItem& out, std::string& error) {
    // "a,,b" and "a," both reach here with an empty item.
    if (item.empty()) return fail(error, "has an empty item (two commas in a row, or one at an end)");
    if (item.front() == '[') {
        // The first ']' closes the address: for "[::1]:8123", close is 4 and the address is "::1".
        const size_t close = item.find(']');
        if (close == std::string_view::npos) return fail(error, "item " + quoted(item) + " lacks its closing ']'");
        const std::string_view address = item.substr(1, close - 1);
        if (address.empty() || address.find(':') == std::string_view::npos ||
            !std::all_of(address.begin(), address.end(), allowed_in_ipv6))
            return fail(error, "item " + quoted(item) + " must hold an IPv6 address between its brackets");
        out.host.assign(address);
        // After ']' there is either nothing (port stays 0) or ":digits".
        const std::string_view rest = item.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return fail(error, "item " + quoted(item) + " has text after ']' that is not ':port'");
        return parse_port(item, rest.substr(1), out.port, error);
    }
    const size_t colon = item.find(':');
    // With two or more colons and no brackets, the whole item is taken as the host and no port is
    // read from it.
    if (colon != std::string_view::npos && item.find(':', colon + 1) != std::string_view::npos) {
        if (!alone)
            return fail(error, "item " + quoted(item) + " looks like an IPv6 address: in a list it goes in brackets, "
                                                        "as [::1] or [::1]:8123");
        if (!std::all_of(item.begin(), item.end(), allowed_in_ipv6))
            return fail(error, "must be a host name or address, got " + quoted(item));
        out.host.assign(item);
        return true;
    }
    // substr with npos keeps the whole item when there is no colon; "ch2:8124" gives name "ch2",
    // and ":8124" is refused for its empty name.
    const std::string_view name = item.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return allowed_in_name(c); }))
        return fail(error, "must be a host name or address, got " + quoted(item));
    out.host.assign(name);
    if (colon == std::string_view::npos) return true;
    return parse_port(item, item.substr(colon + 1), out.port, error);
}

}  // namespace

// The vector is cleared first, so results from an earlier call never mix in.
bool parse_host_list(std::string_view text, std::vector<HostItem>& items, std::string& error) {
    items.clear();
    if (text.empty()) return fail(error, "must not be empty");
    // Whether the whole text is one item decides how parse_item treats an unbracketed item with
    // several colons.
    const bool alone = text.find(',') == std::string_view::npos;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        // With no comma left, npos as the count runs to the end. "ch1,ch2:8124" yields "ch1", then
        // "ch2:8124" from start 4.
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        HostItem parsed;
        if (!parse_item(item, alone, parsed, error)) return false;
        items.push_back(std::move(parsed));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

std::string host_port_text(std::string_view host, long port) {
    // Brackets are added only for a host holding a colon that is not already bracketed: ("::1",
    // 8123) gives "[::1]:8123", and ("ch1", 8123) gives "ch1:8123". The port is always appended.
    const bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
    std::string out;
    if (bracket) out += '[';
    out.append(host);
    if (bracket) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace vs
