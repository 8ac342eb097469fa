// The host setting of a ClickHouseConfig: one host or a comma-separated list of them, each a host
// name, an IPv4 address or a bracketed IPv6 address, with an optional ":port" ("ch1,ch2:8124,[::1]:8125",
// as libpq writes several hosts). Shared by vestry.config, which refuses a bad list when a record is
// made, and vestry.client, which connects to the items. Plain C++: no Python object is involved.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vs {

struct HostItem {
    std::string host;  // without brackets: "::1" for "[::1]"
    long port = 0;     // 0: none given, the config's port applies
};

// Splits `text` into its items. false with `error` saying what is wrong (it quotes the item, never
// anything else of the settings).
//
// A lone item that holds several colons and no brackets is a bare IPv6 address ("::1"), as a single
// host has always been read; in a list such an address must be bracketed, because a colon there
// starts the port.
bool parse_host_list(std::string_view text, std::vector<HostItem>& items, std::string& error);

// "host:port", with brackets around an IPv6 address: how messages and URLs name an item.
std::string host_port_text(std::string_view host, long port);

}  // namespace vs
