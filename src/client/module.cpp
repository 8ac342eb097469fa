// vestry.client: the synchronous ClickHouse client.
#include "client_type.hpp"
#include "connection.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "literals.hpp"
#include "state.hpp"

#include <curl/curl.h>

namespace {

int exec_client(PyObject* m) {
    // libcurl's global set-up belongs to the process, not to a module object: done once.
    static const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (curl_ready != CURLE_OK) {
        PyErr_Format(PyExc_ImportError, "libcurl could not be initialised: %s", curl_easy_strerror(curl_ready));
        return -1;
    }
    if (!client::add_error_class(m) || !client::ready_literals(*client::state_of(m)) || !client::ready_client_type(m))
        return -1;
    client::note_main_thread();
    return 0;
}

PyModuleDef_Slot client_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_client>)},
    {0, nullptr},
};

}  // namespace

namespace client {

PyModuleDef client_module = vs::module_def<State>("vestry.client", kModuleDoc, client_slots);

}  // namespace client

PyMODINIT_FUNC PyInit_client() { return PyModuleDef_Init(&client::client_module); }
