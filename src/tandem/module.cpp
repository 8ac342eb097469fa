// vestry.tandem: the asynchronous adapter over the package's synchronous client.
#include "adapter.hpp"
#include "coroutine.hpp"
#include "marker.hpp"
#include "state.hpp"
#include "to_thread.hpp"
#include "worker_call.hpp"

namespace {

// The coroutine and worker call types come first, because the adapter class and every coroutine
// made later read them from the module state. The imports then bind names in the module namespace;
// coroutine bodies look those names up each time they run. Any failure returns -1 with the
// exception set.
int exec_tandem(PyObject* m) {
    using vs::Ref;
    if (!tandem::ready_coroutine_type(m) || !tandem::ready_worker_call_type(m)) return -1;
    if (!vs::import_from(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence"}) ||
        !vs::import_module(m, "asyncio") || !vs::import_module(m, "logging") ||
        !vs::import_from(m, "vestry.client", {"ClickHouseClient"}))
        return -1;
    Ref adapter = tandem::make_adapter_class(m);
    if (!adapter || PyModule_AddObjectRef(m, "AsyncClickHouseClient", adapter.get()) < 0) return -1;
    // _to_thread is a C++ callable, so asyncio and inspect treat it as a coroutine function only
    // because of the marker set here.
    Ref to_thread = vs::make_function(m, tandem::kToThread);
    return to_thread && tandem::mark_coroutine_function(to_thread.get()) &&
                   PyModule_AddObjectRef(m, "_to_thread", to_thread.get()) == 0
               ? 0
               : -1;
}

PyModuleDef_Slot tandem_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_tandem>)},
    {0, nullptr},
};

PyModuleDef tandem_module = vs::module_def<tandem::State>("vestry.tandem", nullptr, tandem_slots);

}  // namespace

PyMODINIT_FUNC PyInit_tandem() { return PyModuleDef_Init(&tandem_module); }
