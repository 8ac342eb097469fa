// What vestry.pool keeps per module object (PEP 489 multi-phase initialisation): the types it owns,
// made from the module, the classes and facts its fast paths compare against, and the spare objects
// they recycle. Two module objects (a re-import, a subinterpreter) share none of it.
//
// Objects reach it without a lookup: functions through vs::Function::state, context objects and
// their methods through a pointer of their own. Each of those holds (through its type, or its
// function) a reference that keeps the module, and so the state, alive.
#pragma once
#include <support.hpp>

namespace pool {

struct Borrow;

inline constexpr int kSpares = 16;

struct State {
    PyTypeObject* borrow_type;      // _ClientContext
    PyTypeObject* step_type;        // _ContextMethod
    PyTypeObject* bound_step_type;  // _BoundContextMethod

    // _thread.LockType, and whether support/compat.hpp may take and release its locks directly.
    PyTypeObject* host_lock_type;
    bool host_lock_layout_checked;

    // This module's own PoolEntry class and two of its functions: an entry of that class whose
    // methods are these takes the direct path. Strong, so that their addresses are never reused.
    PyObject* entry_class;
    PyObject* own_free_client;
    PyObject* own_acquire;
    unsigned int checked_entry_version;  // the class version is_plain_entry() last checked

    // Context objects and bound methods are made and dropped once per borrow; a few spare ones save
    // the allocator round trip on the hot path. Dead objects, each still holding the reference to its
    // type that it had alive: the type must outlive the memory (PyObject_GC_Del reads it).
    Borrow* borrow_spares[kSpares];
    int borrow_spare_count;
    PyObject* bound_spares[kSpares];
    int bound_spare_count;

    template <typename Visit>
    void each(Visit&& visit) {
        visit(borrow_type);
        visit(step_type);
        visit(bound_step_type);
        visit(host_lock_type);
        visit(entry_class);
        visit(own_free_client);
        visit(own_acquire);
    }
    int visit_held(visitproc visit, void* arg) {
        for (int i = 0; i < borrow_spare_count; ++i) Py_VISIT(Py_TYPE(reinterpret_cast<PyObject*>(borrow_spares[i])));
        for (int i = 0; i < bound_spare_count; ++i) Py_VISIT(Py_TYPE(bound_spares[i]));
        return 0;
    }
    void release() {
        auto drop = [](PyObject* spare) {
            PyTypeObject* type = Py_TYPE(spare);
            PyObject_GC_Del(spare);
            Py_DECREF(type);
        };
        while (borrow_spare_count) drop(reinterpret_cast<PyObject*>(borrow_spares[--borrow_spare_count]));
        while (bound_spare_count) drop(bound_spares[--bound_spare_count]);
    }
};

inline State* state_of(PyObject* module) { return vs::module_state<State>(module); }

}  // namespace pool
