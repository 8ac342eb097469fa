// vestry.config: the settings record of vestry.client.ClickHouseClient.
#include "config_type.hpp"

namespace {

// What the module keeps (PEP 489 multi-phase initialisation): the type it owns, made from the module.
struct State {
    PyObject* config_type;

    template <typename Visit>
    void each(Visit&& visit) {
        visit(config_type);
    }
};

State* state_of(PyObject* m) { return vs::module_state<State>(m); }

int exec_config(PyObject* m) {
    State* s = state_of(m);
    s->config_type = config::make_config_type(m);
    return s->config_type && PyModule_AddObjectRef(m, "ClickHouseConfig", s->config_type) == 0 ? 0 : -1;
}

PyModuleDef_Slot config_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_config>)},
    {0, nullptr},
};

PyModuleDef config_module = vs::module_def<State>("vestry.config", "Connection settings for vestry.client.", config_slots);

}  // namespace

PyMODINIT_FUNC PyInit_config() { return PyModuleDef_Init(&config_module); }
