#include "literals.hpp"

namespace client {

bool ready_literals() { return true; }

bool append_literal(std::string&, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "parameters are not supported yet");
    return false;
}

}  // namespace client
