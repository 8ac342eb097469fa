// vestry.joinery: the table utilities. Imports only typing.
#include "builders.hpp"
#include "docstrings.hpp"
#include "maintenance.hpp"

namespace {

// Adds the typing names first, then registers the functions in order, stopping at the first
// failure. Each defaults tuple serves the trailing parameters of its spec: optimize_table gets
// partition=None and final=False, drop_table gets if_exists=True.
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

// Py_mod_exec expects 0 on success or -1 with an exception set; a failed populate can leave some
// names already added.
int exec_joinery(PyObject* m) { return populate(m) ? 0 : -1; }

PyModuleDef_Slot joinery_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_joinery>)},
    {0, nullptr},
};

// No state: the module holds nothing but its functions and the names they read from its namespace.
PyModuleDef joinery_module = {
    PyModuleDef_HEAD_INIT, "vestry.joinery", joinery::kModuleDoc, 0, nullptr, joinery_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Multi-phase initialisation: the definition is returned here and the exec slot fills the module.
PyMODINIT_FUNC PyInit_joinery() { return PyModuleDef_Init(&joinery_module); }
