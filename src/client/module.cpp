// vestry.client: the synchronous ClickHouse client.
#include "client_type.hpp"
#include "compressed_blocks.hpp"
#include "connection.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "literals.hpp"
#include "async_stream.hpp"
#include "row_stream.hpp"
#include "state.hpp"

#include <curl/curl.h>

namespace {

// _block_checksum(data) -> the 16 bytes a compressed block whose rest is `data` starts with. Private:
// it lets the tests hold the CityHash port to CityHash's own results and read the blocks sent.
PyObject* block_checksum(PyObject*, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    char sum[16];
    client::write_block_checksum(sum, std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
    PyBuffer_Release(&view);
    return PyBytes_FromStringAndSize(sum, sizeof sum);
}

PyMethodDef client_functions[] = {
    {"_block_checksum", vs::guarded<&block_checksum>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_client(PyObject* m) {
    // libcurl's global set-up belongs to the process, not to a module object: done once.
    static const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (curl_ready != CURLE_OK) {
        PyErr_Format(PyExc_ImportError, "libcurl could not be initialised: %s", curl_easy_strerror(curl_ready));
        return -1;
    }
    if (PyModule_AddFunctions(m, client_functions) < 0 || !client::add_error_class(m) ||
        !client::ready_literals(*client::state_of(m)) || !client::ready_client_type(m) ||
        !client::ready_row_stream_type(m) || !client::ready_async_stream_types(m))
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
