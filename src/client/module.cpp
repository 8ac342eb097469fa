// vestry.client: the synchronous ClickHouse client.
#include "client_type.hpp"
#include "connection.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "literals.hpp"

#include <curl/curl.h>

namespace {

PyModuleDef client_module = {
    PyModuleDef_HEAD_INIT, "vestry.client", client::kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

namespace {

PyObject* make_module() {
    static const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (curl_ready != CURLE_OK) {
        PyErr_Format(PyExc_ImportError, "libcurl could not be initialised: %s", curl_easy_strerror(curl_ready));
        return nullptr;
    }
    vs::Ref m = vs::Ref::steal(PyModule_Create(&client_module));
    if (!m || !client::add_error_class(m.get()) || !client::ready_literals() || !client::ready_client_type(m.get()))
        return nullptr;
    client::note_main_thread();
    return m.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_client() { return vs::guarded<&make_module>(); }
