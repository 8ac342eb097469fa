// ClickHousePoolManager, assembled like the class statement it stands for: members in definition
// order, no docstring.
#include "manager.hpp"

namespace pool {

// The default tuple (True, 5) lines up with the last two parameters of __init__, so
// allow_on_demand defaults to True and max_overflow to 5.
bool add_manager_class(PyObject* module) {
    vs::Ref init_defaults = vs::Ref::steal(Py_BuildValue("(Oi)", Py_True, 5));
    if (!init_defaults) return false;
    vs::Ref init = vs::make_function(module, kManagerInit, init_defaults.get());
    vs::Ref build_db_config = vs::make_function(module, kBuildDbConfig);
    vs::Ref can_connect = vs::make_function(module, kCanConnect);
    vs::Ref build_pools = vs::make_function(module, kBuildPools);
    vs::Ref acquire = vs::make_function(module, kAcquire);
    vs::Ref get_client = vs::make_function(module, kGetClient);
    vs::Ref get_tandem = vs::make_function(module, kGetTandem);
    vs::Ref acquire_async = vs::make_function(module, kAcquireAsync);
    vs::Ref pool_status = vs::make_function(module, kPoolStatus);
    vs::Ref close_all = vs::make_function(module, kCloseAll);
    // The members are listed in the order the class statement defines them.
    vs::Ref cls = vs::make_class(module, "ClickHousePoolManager",
                                 {{"__init__", init.get()},
                                  {"_build_db_config", build_db_config.get()},
                                  {"_can_connect", can_connect.get()},
                                  {"_build_pools", build_pools.get()},
                                  {"acquire", acquire.get()},
                                  {"get_client", get_client.get()},
                                  {"get_tandem", get_tandem.get()},
                                  {"acquire_async", acquire_async.get()},
                                  {"pool_status", pool_status.get()},
                                  {"close_all", close_all.get()}});
    // PyModule_AddObjectRef takes its own reference; cls drops this one.
    return cls && PyModule_AddObjectRef(module, "ClickHousePoolManager", cls.get()) == 0;
}

}  // namespace pool
