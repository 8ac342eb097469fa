// vestry.client: the synchronous ClickHouse client.
#include "client_type.hpp"
#include "compressed_blocks.hpp"
#include "connection.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "literals.hpp"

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
    {"_block_checksum", block_checksum, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef client_module = {
    PyModuleDef_HEAD_INIT, "vestry.client", client::kModuleDoc, -1, client_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_client() {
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
