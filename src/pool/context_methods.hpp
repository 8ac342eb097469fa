// __enter__ and __exit__ for a context type on a hot path. The `with` statement looks both up on
// every use, and a plain method would allocate a new bound-method object for each lookup; these
// members hand out lightweight bound objects from a small reserve instead.
#pragma once
#include "state.hpp"

#include <support.hpp>

namespace pool {

using EnterFn = PyObject* (*)(PyObject* self);
using ExitFn = PyObject* (*)(PyObject* self, PyObject* type, PyObject* value, PyObject* tb);

// Makes the method types in the module's state and puts __enter__ and __exit__ in the (ready) type's
// dict.
bool add_context_methods(PyObject* module, PyTypeObject* type, EnterFn enter, ExitFn exit);

}  // namespace pool
