// AsyncClickHouseClient: the wrapped client's six operations as coroutine methods, each logged once
// and run through the module's _to_thread.
#pragma once
#include <support.hpp>

namespace tandem {

// The class, built for `module` (the caller binds it there), its six methods marked as coroutine
// functions.
vs::Ref make_adapter_class(PyObject* module);

}  // namespace tandem
