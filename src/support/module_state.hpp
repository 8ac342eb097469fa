// Module state (PEP 489 multi-phase initialisation), as CPython's own _functools and _asyncio keep
// it: each module's State struct names its object members once, in
//
//     template <typename Visit> void each(Visit&& visit) { visit(a); visit(b); ... }
//
// (each a PyObject* or PyTypeObject* holding a strong reference), and these templates make the
// module definition's m_traverse, m_clear and m_free from that list. A state that holds more than
// such references (spare objects, each holding its type) adds `int visit_held(visitproc, void*)`,
// called by m_traverse, and `void release()`, called by m_clear.
#pragma once
#include "guard.hpp"

namespace vs {

template <typename State>
State* module_state(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

namespace state_detail {

template <typename State>
int traverse(PyObject* module, visitproc visit, void* arg) {
    int failed = 0;
    State* s = module_state<State>(module);
    s->each([&](auto*& member) {
        if (!failed && member) failed = visit(reinterpret_cast<PyObject*>(member), arg);
    });
    if constexpr (requires { s->visit_held(visit, arg); })
        if (!failed) failed = s->visit_held(visit, arg);
    return failed;
}

template <typename State>
int clear(PyObject* module) {
    State* s = module_state<State>(module);
    s->each([](auto*& member) { Py_CLEAR(member); });
    if constexpr (requires { s->release(); }) s->release();
    return 0;
}

template <typename State>
void free(void* module) {
    clear<State>(static_cast<PyObject*>(module));
}

}  // namespace state_detail

// The parts of a PyModuleDef that keep `State`: m_size, m_traverse, m_clear and m_free, guarded.
template <typename State>
PyModuleDef module_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
    return PyModuleDef{PyModuleDef_HEAD_INIT,
                       name,
                       doc,
                       sizeof(State),
                       nullptr,
                       slots,
                       guarded<&state_detail::traverse<State>>,
                       guarded<&state_detail::clear<State>>,
                       guarded<&state_detail::free<State>>};
}

}  // namespace vs
