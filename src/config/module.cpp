// vestry.config: the settings record of vestry.client.ClickHouseClient.
#include "config_type.hpp"

namespace {

PyModuleDef config_module = {
    PyModuleDef_HEAD_INIT, "vestry.config", "Connection settings for vestry.client.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

namespace {

PyObject* make_module() {
    if (PyType_Ready(&config::ConfigType) < 0) return nullptr;
    vs::Ref m = vs::Ref::steal(PyModule_Create(&config_module));
    if (!m || PyModule_AddObjectRef(m.get(), "ClickHouseConfig", reinterpret_cast<PyObject*>(&config::ConfigType)) < 0)
        return nullptr;
    return m.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_config() { return vs::guarded<&make_module>(); }
