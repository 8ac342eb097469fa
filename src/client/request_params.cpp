/*
 * Builds the query-string parts of a request that follow the statement: server settings and the
 * query id. Each is appended as "&name=value" with its value percent-encoded. read_settings turns
 * a settings dict into name/value pairs. append_settings writes each default the call does not
 * override, then the call's own settings, so a name the call gives is not also sent from the
 * defaults.
 */
#include "request_params.hpp"

#include <support.hpp>

namespace client {

void append_url_escaped(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Letters, digits and -_.~ pass through unchanged. Every other byte, each byte of a
        // multi-byte UTF-8 character included, becomes %XX: ' ' gives %20, and 'é' (C3 A9) gives
        // %C3%A9.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            // High nibble first, then the low one.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

bool read_settings(PyObject* settings, const char* where, Settings& out) {
    if (!vs::check_server_settings(settings, where)) return false;
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    // Pairs are added in the dict's order; on a failure, out keeps the ones already read.
    while (PyDict_Next(settings, &pos, &name, &value)) {
        std::string text;
        if (!vs::server_setting_text(value, text)) return false;
        out.emplace_back(PyUnicode_AsUTF8(name), std::move(text));
    }
    return true;
}

bool append_settings(std::string& out, const Settings& defaults, PyObject* settings) {
    Settings given;
    if (settings != Py_None && !read_settings(settings, "argument 'settings'", given)) return false;
    auto add = [&out](const std::string& name, const std::string& value) {
        out += '&';
        out += name;  // an identifier: nothing to encode
        out += '=';
        append_url_escaped(out, value);
    };
    for (const auto& [name, value] : defaults) {
        bool overridden = false;
        // A linear scan per default: with defaults a and b and given b, a is sent, then b with the
        // call's value.
        for (const auto& entry : given) overridden = overridden || entry.first == name;
        if (!overridden) add(name, value);
    }
    for (const auto& [name, value] : given) add(name, value);
    return true;
}

bool append_query_id(std::string& out, PyObject* query_id) {
    if (query_id == Py_None) return true;
    if (!vs::expect_str(query_id, "query_id")) return false;
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(query_id, &size);
    if (!text) return false;
    // The check runs before anything is appended, so out is unchanged when the id is refused.
    if (size == 0 || std::string_view(text, static_cast<size_t>(size)).find('\0') != std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "argument 'query_id' must be a non-empty str without NUL characters");
        return false;
    }
    out += "&query_id=";
    append_url_escaped(out, std::string_view(text, static_cast<size_t>(size)));
    return true;
}

}  // namespace client
