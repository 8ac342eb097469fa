// The callable that _to_thread hands to the executor: calls func(*args, **kwargs) with a fresh copy
// of kwargs and takes no arguments itself.
#pragma once
#include <support.hpp>

namespace tandem {

// A new callable holding new references to func, args (a tuple) and kwargs (a dict); nullptr with an
// exception set on failure. `module` is the vestry.tandem module whose type it is of.
PyObject* make_worker_call(PyObject* module, PyObject* func, PyObject* args, PyObject* kwargs);

bool ready_worker_call_type(PyObject* module);

}  // namespace tandem
