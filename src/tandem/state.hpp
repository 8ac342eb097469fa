// What vestry.tandem keeps per module object (PEP 489 multi-phase initialisation): the types it
// owns, made from the module, so that two module objects (a re-import, a subinterpreter) share
// nothing.
#pragma once
#include <support.hpp>

namespace tandem {

struct State {
    PyTypeObject* coroutine_type;
    PyTypeObject* worker_call_type;

    template <typename Visit>
    void each(Visit&& visit) {
        visit(coroutine_type);
        visit(worker_call_type);
    }
};

inline State* state_of(PyObject* module) { return vs::module_state<State>(module); }

}  // namespace tandem
