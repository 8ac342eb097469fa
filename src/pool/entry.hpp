// PoolEntry: the pool of one database and its three-tier hand-out.
#pragma once
#include "state.hpp"

#include <support.hpp>

namespace pool {

extern const vs::Spec kFreeClient;
extern const vs::Spec kNextClient;
extern const vs::Spec kEntryAcquire;

// Builds the PoolEntry data class on the module (the names it needs are already bound there).
bool add_entry_class(PyObject* module);

// Whether entry._free_client, or both entry.acquire and entry._free_client, would call this module's
// own PoolEntry methods (none replaced on the class, by a subclass or on the instance), so that the
// C++ code can run directly: 1 yes, 0 no, -1 on error.
int uses_own_free_client(const State& s, PyObject* entry);
int is_plain_entry(State& s, PyObject* entry);

// PoolEntry._free_client's work.
vs::Ref find_idle_client(const State& s, PyObject* entry);

}  // namespace pool
