#include "codec.hpp"
namespace native {
bool encode(PyObject*, const std::vector<std::string>&, const std::vector<std::string>&, std::string&) {
    PyErr_SetString(PyExc_NotImplementedError, "x");
    return false;
}
}
