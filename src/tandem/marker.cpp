#include "marker.hpp"

namespace tandem {
namespace {

// `name` of the module `module_name`, or an empty Ref without an exception when this Python has none.
vs::Ref optional_attr(const char* module_name, const char* name) {
    vs::Ref module = vs::Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    vs::Ref key = vs::Ref::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    PyObject* value = nullptr;
    if (vs::compat::optional_attr(module.get(), key.get(), &value) < 0) return nullptr;
    return vs::Ref::steal(value);
}

}  // namespace

bool mark_coroutine_function(PyObject* function) {
    // asyncio.iscoroutinefunction() accepts any callable carrying asyncio's own marker object.
    vs::Ref marker = optional_attr("asyncio.coroutines", "_is_coroutine");
    if (PyErr_Occurred()) return false;
    if (marker && PyObject_SetAttrString(function, "_is_coroutine", marker.get()) < 0) return false;
    // inspect.markcoroutinefunction() exists from Python 3.12 on.
    vs::Ref mark = optional_attr("inspect", "markcoroutinefunction");
    if (PyErr_Occurred()) return false;
    if (mark && !vs::Ref::steal(PyObject_CallOneArg(mark.get(), function))) return false;
    return true;
}

}  // namespace tandem
