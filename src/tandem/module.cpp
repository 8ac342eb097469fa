// vestry.tandem: the asynchronous adapter over the package's synchronous client.
#include "adapter.hpp"
#include "coroutine.hpp"
#include "marker.hpp"
#include "to_thread.hpp"
#include "worker_call.hpp"

namespace {

PyModuleDef tandem_module = {
    PyModuleDef_HEAD_INIT, "vestry.tandem", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool populate(PyObject* m) {
    using vs::Ref;
    if (!tandem::ready_coroutine_type() || !tandem::ready_worker_call_type()) return false;
    if (!vs::import_from(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence"}) ||
        !vs::import_module(m, "asyncio") || !vs::import_module(m, "logging") ||
        !vs::import_from(m, "vestry.client", {"ClickHouseClient"}))
        return false;
    Ref adapter = tandem::make_adapter_class(m);
    if (!adapter || PyModule_AddObjectRef(m, "AsyncClickHouseClient", adapter.get()) < 0) return false;
    Ref to_thread = vs::make_function(m, tandem::kToThread);
    return to_thread && tandem::mark_coroutine_function(to_thread.get()) &&
           PyModule_AddObjectRef(m, "_to_thread", to_thread.get()) == 0;
}

}  // namespace

namespace {

PyObject* make_module() {
    vs::Ref m = vs::Ref::steal(PyModule_Create(&tandem_module));
    if (!m || !populate(m.get())) return nullptr;
    return m.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tandem() { return vs::guarded<&make_module>(); }
