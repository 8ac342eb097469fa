// What vestry.tandem keeps per module object (PEP 489 multi-phase initialisation): the types it
// owns, made from the module, so that two module objects (a re-import, a subinterpreter) share
// nothing.
#pragma once
#include <support.hpp>

namespace tandem {

struct State {
    PyTypeObject* coroutine_type;
    PyTypeObject* worker_call_type;
};

inline State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

}  // namespace tandem
