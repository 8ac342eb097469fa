// vestry.joinery: the table utilities. Imports only typing.
#include "builders.hpp"
#include "docstrings.hpp"
#include "maintenance.hpp"

namespace {

PyModuleDef joinery_module = {
    PyModuleDef_HEAD_INIT, "vestry.joinery", joinery::kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool populate(PyObject* m) {
    using vs::Ref;
    if (!vs::import_from(m, "typing", {"Any", "Dict", "List", "Optional", "Union"})) return false;
    Ref table_defaults = Ref::steal(Py_BuildValue("(sOOOOOOO)", "MergeTree()", Py_None, Py_None, Py_None, Py_None,
                                                  Py_None, Py_True, Py_None));
    Ref view_defaults = Ref::steal(Py_BuildValue("(OOO)", Py_None, Py_False, Py_True));
    Ref projection_defaults = Ref::steal(Py_BuildValue("(O)", Py_None));
    Ref optimize_defaults = Ref::steal(Py_BuildValue("(OO)", Py_None, Py_False));
    Ref drop_defaults = Ref::steal(Py_BuildValue("(O)", Py_True));
    if (!table_defaults || !view_defaults || !projection_defaults || !optimize_defaults || !drop_defaults) return false;
    return vs::add_function(m, joinery::kCreateTableInitializer, table_defaults.get()) &&
           vs::add_function(m, joinery::kCreateMaterializedViewSql, view_defaults.get()) &&
           vs::add_function(m, joinery::kCreateProjectionSql, projection_defaults.get()) &&
           vs::add_function(m, joinery::kGetTableSchema) &&
           vs::add_function(m, joinery::kOptimizeTable, optimize_defaults.get()) &&
           vs::add_function(m, joinery::kTruncateTable) &&
           vs::add_function(m, joinery::kDropTable, drop_defaults.get()) &&
           vs::add_function(m, joinery::kGetTableInfo);
}

}  // namespace

namespace {

PyObject* make_module() {
    vs::Ref m = vs::Ref::steal(PyModule_Create(&joinery_module));
    if (!m || !populate(m.get())) return nullptr;
    return m.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_joinery() { return vs::guarded<&make_module>(); }
