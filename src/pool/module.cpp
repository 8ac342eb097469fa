// vestry.pool: per-database client pools over the package's synchronous ClickHouse client.
// Loading binds the standard names, then the package's client, settings and adapter classes, then
// defines PoolEntry, ClickHousePoolManager and ClickHousePoolFactory; it creates no other state.
#include "borrow.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "locks.hpp"
#include "manager.hpp"
#include "state.hpp"

namespace {

// from .<sibling> import <name>, relative to the package this module belongs to.
bool import_sibling(PyObject* module, const char* sibling, const char* name) {
    vs::Ref module_name = vs::Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    vs::Ref parts = vs::Ref::steal(PyUnicode_RPartition(module_name.get(), VS_ID(".")));
    if (!parts) return false;
    vs::Ref globals = vs::Ref::steal(Py_BuildValue("{sOsO}", "__package__", PyTuple_GET_ITEM(parts.get(), 0),
                                                   "__name__", module_name.get()));
    vs::Ref source = vs::Ref::steal(PyUnicode_FromString(sibling));
    vs::Ref fromlist = vs::Ref::steal(Py_BuildValue("[s]", name));
    if (!globals || !source || !fromlist) return false;
    vs::Ref imported =
        vs::Ref::steal(PyImport_ImportModuleLevelObject(source.get(), globals.get(), nullptr, fromlist.get(), 1));
    if (!imported) return false;
    vs::Ref value = vs::Ref::steal(PyObject_GetAttrString(imported.get(), name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U.%s'", name,
                         PyTuple_GET_ITEM(parts.get(), 0), sibling);
        }
        return false;
    }
    return PyModule_AddObjectRef(module, name, value.get()) == 0;
}

bool populate(PyObject* m) {
    return vs::import_from(m, "contextlib", {"contextmanager"}) && vs::import_from(m, "dataclasses", {"dataclass", "field"}) &&
           vs::import_from(m, "typing", {"Dict", "Iterator", "Optional"}) && vs::import_module(m, "itertools") &&
           vs::import_module(m, "logging") && vs::import_module(m, "os") && vs::import_module(m, "threading") &&
           import_sibling(m, "config", "ClickHouseConfig") && import_sibling(m, "client", "ClickHouseClient") &&
           import_sibling(m, "tandem", "AsyncClickHouseClient") && pool::init_lock_type(*pool::state_of(m)) &&
           pool::init_borrow_type(m) && pool::add_entry_class(m) && pool::add_manager_class(m) &&
           pool::add_factory_class(m);
}

int exec_pool(PyObject* m) { return populate(m) ? 0 : -1; }

// Multi-phase initialisation, so that the module is in sys.modules while its classes are made, as a
// Python module is while it runs: dataclass() looks the defining module up there.
PyModuleDef_Slot pool_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_pool>)},
    {0, nullptr},
};

PyModuleDef pool_module = vs::module_def<pool::State>("vestry.pool", nullptr, pool_slots);

}  // namespace

PyMODINIT_FUNC PyInit_pool() { return PyModuleDef_Init(&pool_module); }
