// PoolEntry: the pool of one database and its three-tier hand-out.
#pragma once
#include <support.hpp>

namespace pool {

extern const vs::Spec kFreeClient;
extern const vs::Spec kNextClient;
extern const vs::Spec kEntryAcquire;

// Builds the PoolEntry data class on the module (the names it needs are already bound there).
bool add_entry_class(PyObject* module);

// Whether entry.<method> would call this module's own PoolEntry method (not one replaced on the class,
// a subclass or the instance), so that the C++ code can be run directly: 1 yes, 0 no, -1 on error.
enum class EntryMethod { FreeClient, Acquire };
int uses_own(PyObject* entry, EntryMethod method);

// PoolEntry._free_client's work.
vs::Ref find_idle_client(PyObject* entry);

}  // namespace pool
