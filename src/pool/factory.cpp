// ClickHousePoolFactory: keeps the four construction settings and builds a new manager from them on
// every call of build().
#include "docstrings.hpp"
#include "errors.hpp"
#include "manager.hpp"

namespace pool {
namespace {

// The four settings are stored as given, apart from conversion: allow_on_demand passes through
// vs::to_bool, max_overflow through vs::to_int, and db_pool_map must be a dict.
PyObject* factory_init(vs::Function*, vs::Args a) {
    PyObject *self = a[0], *base_config = a[1], *db_pool_map = a[2];
    vs::Ref allow_on_demand = vs::to_bool(a[3]);
    if (!allow_on_demand) return nullptr;
    vs::Ref max_overflow = vs::to_int(a[4], "max_overflow");
    if (!max_overflow) return nullptr;
    // All checks run before the first attribute is set, so bad input leaves the instance
    // untouched.
    if (!vs::expect_dict(db_pool_map, "db_pool_map")) return nullptr;
    if (PyObject_SetAttr(self, VS_ID("_base_config"), base_config) < 0 ||
        PyObject_SetAttr(self, VS_ID("_db_pool_map"), db_pool_map) < 0 ||
        PyObject_SetAttr(self, VS_ID("_allow_on_demand"), allow_on_demand.get()) < 0 ||
        PyObject_SetAttr(self, VS_ID("_max_overflow"), max_overflow.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The manager class is looked up on the module at each call, so a rebinding of
// ClickHousePoolManager there is picked up.
PyObject* build(vs::Function* f, vs::Args a) {
    PyObject* self = a[0];
    vs::Ref cls = vs::lookup(f->module, VS_ID("ClickHousePoolManager"));
    if (!cls) return nullptr;
    vs::Ref base_config = attr(self, VS_ID("_base_config"));
    // Each read runs only if the one before succeeded; the first failing read leaves its error and
    // the call returns null.
    vs::Ref db_pool_map = base_config ? attr(self, VS_ID("_db_pool_map")) : nullptr;
    vs::Ref allow_on_demand = db_pool_map ? attr(self, VS_ID("_allow_on_demand")) : nullptr;
    vs::Ref max_overflow = allow_on_demand ? attr(self, VS_ID("_max_overflow")) : nullptr;
    if (!max_overflow) return nullptr;
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* const kwnames = Py_BuildValue("(ss)", "allow_on_demand", "max_overflow");
    if (!kwnames) return nullptr;
    PyObject* args[] = {base_config.get(), db_pool_map.get(), allow_on_demand.get(), max_overflow.get()};
    // Two positional arguments, then the last two entries of args passed as the keywords named in
    // kwnames.
    return PyObject_Vectorcall(cls.get(), args, 2, kwnames);
}

const vs::Spec kFactoryInit{
    .name = "__init__",
    .qualname = "ClickHousePoolFactory.__init__",
    .params = {{"self"},
               {"base_config", "ClickHouseConfig"},
               {"db_pool_map", "Dict[str, int]"},
               {"allow_on_demand", "bool"},
               {"max_overflow", "int"}},
    .impl = factory_init,
};

const vs::Spec kBuild{
    .name = "build",
    .qualname = "ClickHousePoolFactory.build",
    .params = {{"self"}},
    .returns = "ClickHousePoolManager",
    .impl = build,
};

}  // namespace

bool add_factory_class(PyObject* module) {
    // Defaults line up with the last parameters: True for allow_on_demand, 5 for max_overflow.
    vs::Ref defaults = vs::Ref::steal(Py_BuildValue("(Oi)", Py_True, 5));
    vs::Ref doc = vs::Ref::steal(PyUnicode_FromString(kFactoryDoc));
    if (!defaults || !doc) return false;
    vs::Ref init = vs::make_function(module, kFactoryInit, defaults.get());
    vs::Ref build_fn = vs::make_function(module, kBuild);
    vs::Ref cls = vs::make_class(module, "ClickHousePoolFactory",
                                 {{"__doc__", doc.get()}, {"__init__", init.get()}, {"build", build_fn.get()}});
    return cls && PyModule_AddObjectRef(module, "ClickHousePoolFactory", cls.get()) == 0;
}

}  // namespace pool
