// Failover between the hosts of a client's settings. Reads go to the next host when one fails to
// answer; a write does only when it certainly never reached the failed host. A host that failed is
// passed over for the settings' failover_cooldown, then preferred again.
#pragma once
#include "client_type.hpp"

namespace client {

// Reads the host list, host_order and failover_cooldown of `config` into e.ring, and points e.host
// and e.port at the host to start with. false with an exception set.
bool choose_hosts(PyObject* config, Endpoint& e);

// conn.perform(request) on the client's hosts: with a single host exactly that; with several, on the
// first one that answers, moving the connection (and what where() names) to it. When every host
// fails it raises an error naming each one and its failure, and answers kPythonError.
// `from_current`: the host the connection is on is tried first, whatever the order (a request that
// follows up on an answer of that host).
Connection::Outcome perform_on_hosts(Client* c, Connection& conn, const Request& request, bool from_current = false);

}  // namespace client
