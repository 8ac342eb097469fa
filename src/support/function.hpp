// A function object implemented in C++ that reads, to Python, like a def: exact __name__,
// __qualname__, __module__, __doc__, __defaults__, __kwdefaults__ and __annotations__, a working
// inspect.signature(), CPython's own argument-binding errors, and method binding when it is stored on
// a class. Calls go through vectorcall, and a call on an instance (obj.method(...)) does not create a
// bound-method object.
#pragma once
#include "ref.hpp"

#include <vector>

namespace vs {

struct Function;

// Bound arguments, one per declared parameter in declaration order (self first for a method). After
// binding every entry is set: left-out parameters carry their default. The keyword-only parameters
// follow the ordinary ones, then the *args tuple and **kwargs dict when declared.
using Args = PyObject* const*;
using Impl = PyObject* (*)(Function* self, Args args);

struct Param {
    const char* name;
    const char* annotation = nullptr;  // annotation text; nullptr leaves the parameter unannotated
};

struct Spec {
    const char* name;
    const char* qualname = nullptr;  // nullptr: the same as name
    const char* doc = nullptr;       // nullptr: no docstring
    std::vector<Param> params;       // ordinary parameters, positional or keyword
    std::vector<Param> kwonly;       // keyword-only parameters, each defaulting to None
    const char* varargs = nullptr;   // name of the *args parameter, if any
    const char* varkw = nullptr;     // name of the **kwargs parameter, if any
    const char* returns = nullptr;   // return annotation text, if any
    Impl impl = nullptr;
};

inline constexpr Py_ssize_t kMaxParams = 16;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Spec* spec;
    PyObject* module;       // the namespace the implementation looks names up in
    void* state;            // PyModule_GetState(module), read once: hot paths reach their module's state
                            // without a call; nullptr once the collector cleared `module`
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;     // tuple, or nullptr for none
    PyObject* annotations;  // dict
    PyObject* names;        // tuple of the parameters' interned names, ordinary then keyword-only
    PyObject* dict;         // __dict__, made on demand
    PyObject* weakrefs;
};

// The module state of the function's module (see Function::state), as the module's own type.
template <typename State>
State* state_of(Function* f) {
    return static_cast<State*>(f->state);
}

// Makes a function whose implementation reads names from `module`'s namespace. `defaults` (a tuple or
// nullptr) gives the defaults of the last ordinary parameters, as a def's __defaults__ does.
Ref make_function(PyObject* module, const Spec& spec, PyObject* defaults = nullptr);

// Adds make_function(...) to the module under the spec's name; false with an exception set on error.
bool add_function(PyObject* module, const Spec& spec, PyObject* defaults = nullptr);

bool is_function(PyObject* obj);

}  // namespace vs
