// vestry.config: the settings record of vestry.client.ClickHouseClient.
#include "config_type.hpp"

namespace {

// What the module keeps (PEP 489 multi-phase initialisation): the type it owns, made from the module.
struct State {
    PyObject* config_type;
};

State* state_of(PyObject* m) { return static_cast<State*>(PyModule_GetState(m)); }

int exec_config(PyObject* m) {
    State* s = state_of(m);
    s->config_type = config::make_config_type(m);
    return s->config_type && PyModule_AddObjectRef(m, "ClickHouseConfig", s->config_type) == 0 ? 0 : -1;
}

int traverse_config(PyObject* m, visitproc visit, void* arg) {
    Py_VISIT(state_of(m)->config_type);
    return 0;
}

int clear_config(PyObject* m) {
    Py_CLEAR(state_of(m)->config_type);
    return 0;
}

void free_config(void* m) { clear_config(static_cast<PyObject*>(m)); }

PyModuleDef_Slot config_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_config>)},
    {0, nullptr},
};

PyModuleDef config_module = {
    PyModuleDef_HEAD_INIT, "vestry.config", "Connection settings for vestry.client.", sizeof(State),
    nullptr, config_slots, vs::guarded<&traverse_config>, vs::guarded<&clear_config>, vs::guarded<&free_config>,
};

}  // namespace

PyMODINIT_FUNC PyInit_config() { return PyModuleDef_Init(&config_module); }
