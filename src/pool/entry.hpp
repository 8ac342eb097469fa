// PoolEntry: the pool of one database and its three-tier hand-out.
#pragma once
#include <support.hpp>

namespace pool {

extern const vs::Spec kFreeClient;
extern const vs::Spec kNextClient;
extern const vs::Spec kEntryAcquire;

// Builds the PoolEntry data class on the module (the names it needs are already bound there).
bool add_entry_class(PyObject* module);

// True when entry.acquire would call this module's own PoolEntry.acquire, so that the manager can
// run the entry's hand-out in its own context object instead of making a second one. -1 on error.
int uses_own_entry_acquire(PyObject* entry);

}  // namespace pool
