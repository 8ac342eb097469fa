#include "failover.hpp"

#include <host_list.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace client {
namespace {

using Clock = HostRing::Clock;

// A cool-down this long (about 31 years; float('inf') too) passes a failed host over for good, and a
// longer one would not fit the clock's duration type.
constexpr double kLongestCooldown = 1e9;
constexpr double kDefaultCooldown = 10;

// A setting that a stand-in settings object may lack reads as its default.
bool read_optional(PyObject* config, const char* name, vs::Ref& out) {
    out = vs::Ref::steal(PyObject_GetAttrString(config, name));
    if (out) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// The first host of a client with host_order='random': spread over the list, so that the clients of
// one process (and of several) do not all start on the same host. splitmix64 over a shared counter:
// cheap, thread-safe and needing no seeding that could fail.
size_t random_start(size_t count) {
    static std::atomic<uint64_t> state{static_cast<uint64_t>(Clock::now().time_since_epoch().count())};
    uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>((z ^ (z >> 31)) % count);
}

// Remembers whether the response began to reach the caller's sink: such a read is not sent again,
// as part of its answer was already taken.
class WatchedSink final : public BodySink {
public:
    explicit WatchedSink(BodySink* inner) : inner_(inner) {}
    Py_ssize_t feed(std::string_view bytes, bool last) override {
        fed_ = true;
        return inner_->feed(bytes, last);
    }
    bool fed() const { return fed_; }

private:
    BodySink* inner_;
    bool fed_ = false;
};

void move_to(Endpoint& e, Connection& conn, size_t index) {
    HostRing::Host& h = e.ring.hosts[index];
    conn.aim(h.host, h.port);
    e.host = h.host;
    e.port = h.port;
    e.ring.current = index;
}

// The hosts to try for one request: those not cooling down, in the client's order, then those that
// are, soonest back first, as a last resort rather than not at all.
std::vector<size_t> attempt_order(const HostRing& ring, Clock::time_point now) {
    std::vector<size_t> up, down;
    for (size_t i = 0; i < ring.hosts.size(); ++i) (ring.hosts[i].down_until <= now ? up : down).push_back(i);
    std::stable_sort(down.begin(), down.end(),
                     [&](size_t a, size_t b) { return ring.hosts[a].down_until < ring.hosts[b].down_until; });
    up.insert(up.end(), down.begin(), down.end());
    return up;
}

// One WARNING on the settings' logger when the client leaves a host, naming it, why, and the next.
bool log_failover(Client* c, const std::string& failed, const char* why, const std::string& next) {
    vs::Ref logging = vs::Ref::steal(PyImport_ImportModule("logging"));
    vs::Ref name = logging ? vs::Ref::steal(PyObject_GetAttrString(c->config, "log_name")) : nullptr;
    vs::Ref logger = name ? vs::Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get())) : nullptr;
    if (!logger) return false;
    vs::Ref done = vs::Ref::steal(PyObject_CallMethod(logger.get(), "warning", "ssss",
                                                      "ClickHouse at %s failed (%s); trying %s", failed.c_str(), why,
                                                      next.c_str()));
    return static_cast<bool>(done);
}

}  // namespace

bool choose_hosts(PyObject* config, Endpoint& e) {
    std::vector<vs::HostItem> items;
    std::string error;
    if (!vs::parse_host_list(e.host, items, error)) {
        PyErr_Format(PyExc_ValueError, "ClickHouseClient: config.host %s", error.c_str());
        return false;
    }
    vs::Ref order, cooldown;
    if (!read_optional(config, "host_order", order) || !read_optional(config, "failover_cooldown", cooldown))
        return false;
    int random = 0;
    if (order && (random = PyObject_RichCompareBool(order.get(), VS_ID("random"), Py_EQ)) < 0) return false;
    double seconds = kDefaultCooldown;
    if (cooldown && (seconds = PyFloat_AsDouble(cooldown.get())) == -1.0 && PyErr_Occurred()) return false;
    HostRing& ring = e.ring;
    ring.cooldown = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongestCooldown)));
    const size_t first = random && items.size() > 1 ? random_start(items.size()) : 0;
    ring.hosts.clear();
    for (size_t k = 0; k < items.size(); ++k) {
        const vs::HostItem& item = items[(first + k) % items.size()];
        ring.hosts.push_back({item.host, item.port ? item.port : e.port, {}});
    }
    ring.current = 0;
    e.host = ring.hosts[0].host;
    e.port = ring.hosts[0].port;
    return true;
}

Connection::Outcome perform_on_hosts(Client* c, Connection& conn, const Request& request, bool from_current) {
    Endpoint& e = *c->endpoint;
    HostRing& ring = e.ring;
    if (ring.hosts.size() <= 1) return conn.perform(request);
    WatchedSink sink(request.sink);
    Request attempt = request;
    if (request.sink) attempt.sink = &sink;
    std::vector<size_t> order = attempt_order(ring, Clock::now());
    if (from_current) std::stable_partition(order.begin(), order.end(), [&](size_t i) { return i == ring.current; });
    std::string failures;
    bool only_timeouts = true;
    for (size_t k = 0; k < order.size(); ++k) {
        if (order[k] != ring.current) move_to(e, conn, order[k]);
        const Connection::Outcome outcome = conn.perform(attempt);
        // A time-out once the request was out is no sign of a dead host: the statement may be slow
        // anywhere, and sending it elsewhere would double the load it makes.
        const bool host_failed = outcome == Connection::Outcome::kNetworkError ||
                                 (outcome == Connection::Outcome::kTimeout && conn.never_connected());
        if (!host_failed) return outcome;
        ring.hosts[order[k]].down_until = Clock::now() + ring.cooldown;
        // A write that went out may have been applied there: it is not sent again (the caller gets
        // OutcomeUnknownError), nor is a read whose answer had begun to be taken.
        if ((!request.repeatable && conn.request_sent()) || sink.fed()) return outcome;
        const std::string failed = where(c);
        if (!failures.empty()) failures += "; ";
        failures += failed + " (" + conn.error() + ")";
        only_timeouts = only_timeouts && outcome == Connection::Outcome::kTimeout;
        if (k + 1 < order.size()) {
            const HostRing::Host& next = ring.hosts[order[k + 1]];
            if (!log_failover(c, failed, conn.error(), vs::host_port_text(next.host, next.port)))
                return Connection::Outcome::kPythonError;
        }
    }
    PyErr_Format(only_timeouts ? PyExc_TimeoutError : PyExc_ConnectionError,
                 "cannot reach ClickHouse at any of its %zu hosts: %s", order.size(), failures.c_str());
    return Connection::Outcome::kPythonError;
}

void Connection::aim(const std::string& host, long port) {
    // The URL's host part sits between the scheme and the path; what follows it (database, formats)
    // stays as open() made it.
    const size_t start = base_url_.find("://") + 3;
    const size_t end = base_url_.find("/?", start);
    base_url_.replace(start, end - start, vs::host_port_text(host, port));
}

bool Connection::never_connected() const {
    // curl counts the header bytes it sent; none means the request never left.
    long sent = 0;
    curl_easy_getinfo(curl_, CURLINFO_REQUEST_SIZE, &sent);
    return sent == 0 && !request_sent_;
}

}  // namespace client
