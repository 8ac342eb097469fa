/*
 * Builds module namespaces and classes through the same import and type() calls Python code would
 * use. Each helper returns false or an empty Ref, with a Python exception set, at its first
 * failing step. Every object it creates lives in a Ref, so those early returns release it.
 */
#include "namespace.hpp"

namespace vs {

bool import_from(PyObject* module, const char* source, std::initializer_list<const char*> names) {
    // A non-empty fromlist makes the import return the named module itself, even when the name is
    // dotted, rather than its top-level package.
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return false;
    for (const char* name : names) {
        Ref n = Ref::steal(PyUnicode_FromString(name));
        if (!n || PyList_Append(fromlist.get(), n.get()) < 0) return false;
    }
    Ref src = Ref::steal(PyImport_ImportModuleLevel(source, nullptr, nullptr, fromlist.get(), 0));
    if (!src) return false;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(src.get(), name));
        if (!value) {
            // A missing name raises ImportError with from-import's own wording; any other error
            // passes through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, source);
            }
            return false;
        }
        // The module gets its own reference, and the Ref's reference is dropped on return.
        if (PyModule_AddObjectRef(module, name, value.get()) < 0) return false;
    }
    return true;
}

bool import_module(PyObject* module, const char* name) {
    Ref mod = Ref::steal(PyImport_ImportModule(name));
    return mod && PyModule_AddObjectRef(module, name, mod.get()) == 0;
}

Ref lookup(PyObject* module, PyObject* name) {
    // A nullptr name, as VS_ID yields after a failed creation, gives an empty Ref without a
    // lookup.
    if (!name) return nullptr;
    return Ref::steal(PyObject_GetAttr(module, name));
}

Ref make_class(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> members,
               PyObject* bases) {
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref class_name = Ref::steal(PyUnicode_FromString(name));
    if (!ns || !module_name || !class_name) return nullptr;
    if (PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", class_name.get()) < 0)
        return nullptr;
    for (const auto& [member, value] : members)
        if (!value || PyDict_SetItemString(ns.get(), member, value) < 0) return nullptr;
    // An empty bases tuple makes type() use object as the only base.
    Ref base_tuple = bases ? Ref::borrow(bases) : Ref::steal(PyTuple_New(0));
    if (!base_tuple) return nullptr;
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), class_name.get(),
                                                   base_tuple.get(), ns.get(), nullptr));
}

}  // namespace vs
