// The hosts one client may use and what it has learnt about them: the order it tries them in, the
// one it is on, and until when each host that failed is passed over.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace client {

struct HostRing {
    using Clock = std::chrono::steady_clock;

    struct Host {
        std::string host;  // an IPv6 address without brackets
        long port = 0;
        Clock::time_point down_until{};  // passed over until then; the epoch: never failed
    };

    std::vector<Host> hosts;  // in the order this client prefers them
    size_t current = 0;       // the host the connection points at
    Clock::duration cooldown{};
};

}  // namespace client
