// Module namespaces and classes, built the way Python code builds them, so that a module's
// names can be replaced by tests and a class reads like one written with a class statement.
#pragma once
#include "ref.hpp"

#include <initializer_list>
#include <utility>

namespace vs {

// from <source> import <names...>: each name is bound on the module under its own name.
bool import_from(PyObject* module, const char* source, std::initializer_list<const char*> names);
// import <name>: bound on the module under its own name.
bool import_module(PyObject* module, const char* name);

// The current value of a name in the module's namespace, looked up at each use as Python code
// would, so that replacing the module attribute takes effect. AttributeError when missing.
Ref lookup(PyObject* module, PyObject* name);

// type(name, bases, namespace) with __module__ and __qualname__ first and then the members in the
// given order, as a class statement would build it. `bases` nullptr means (object,).
Ref make_class(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
               PyObject* bases = nullptr);

}  // namespace vs
