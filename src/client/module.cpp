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

template <typename Visit>
void each_member(client::State* s, Visit visit) {
    visit(reinterpret_cast<PyObject*&>(s->client_type));
    for (PyObject** slot : {&s->error_class, &s->unknown_outcome_class, &s->config_type, &s->lock_type,
                            &s->decimal_type, &s->decimal_as_tuple, &s->uuid_type, &s->utcoffset})
        visit(*slot);
}

int traverse_client(PyObject* m, visitproc visit, void* arg) {
    int failed = 0;
    each_member(client::state_of(m), [&](PyObject*& member) {
        if (!failed && member) failed = visit(member, arg);
    });
    return failed;
}

int clear_client(PyObject* m) {
    each_member(client::state_of(m), [](PyObject*& member) { Py_CLEAR(member); });
    return 0;
}

void free_client(void* m) { clear_client(static_cast<PyObject*>(m)); }

PyModuleDef_Slot client_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vs::guarded<&exec_client>)},
    {0, nullptr},
};

}  // namespace

namespace client {

PyModuleDef client_module = {
    PyModuleDef_HEAD_INIT, "vestry.client", kModuleDoc, sizeof(State), nullptr, client_slots,
    vs::guarded<&traverse_client>, vs::guarded<&clear_client>, vs::guarded<&free_client>,
};

}  // namespace client

PyMODINIT_FUNC PyInit_client() { return PyModuleDef_Init(&client::client_module); }
