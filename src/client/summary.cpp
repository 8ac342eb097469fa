/*
 * Turns the response's summary text into a Python dict by scanning one flat JSON object by hand.
 * summary_dict moves a single cursor through the text, calling read_token for each key and value
 * and skip_space around the punctuation. whole_number decides whether a value becomes an int or
 * stays a str. Text of any other shape gives None rather than an exception: a nested object, a
 * true or false, an escaped string, or a missing colon, comma or brace. Only allocation failures
 * and errors other than decoding ones are raised.
 */
#include "summary.hpp"

#include <support.hpp>

namespace client {
namespace {

// Skips JSON whitespace only, and may leave at equal to text.size().
void skip_space(std::string_view text, size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
}

// A JSON string without escapes (the server writes none in its summary) or a bare number.
bool read_token(std::string_view text, size_t& at, std::string_view& out, bool& was_string) {
    skip_space(text, at);
    if (at >= text.size()) return false;
    // A leading quote starts a string. Otherwise the token is a run of digits, '-' and '.', so
    // "1.5e3" stops at 'e' and the caller then finds no comma or brace.
    was_string = text[at] == '"';
    if (was_string) {
        const size_t end = text.find('"', at + 1);
        // A backslash anywhere in the string refuses the whole token rather than decoding it, so
        // out always views raw bytes of the input.
        if (end == std::string_view::npos || text.substr(at + 1, end - at - 1).find('\\') != std::string_view::npos)
            return false;
        out = text.substr(at + 1, end - at - 1);
        at = end + 1;
        return true;
    }
    const size_t start = at;
    while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '-' || text[at] == '.')) ++at;
    out = text.substr(start, at - start);
    // An empty run, as for true, '{' or '[', counts as failure.
    return !out.empty();
}

bool whole_number(std::string_view text) {
    // Anything over 40 characters stays a str. Otherwise only an optional leading '-' followed by
    // digits is whole: "-12" is, "1.0" is not.
    if (text.empty() || text.size() > 40) return false;
    for (size_t i = text[0] == '-' ? 1 : 0; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // A lone "-" passes the loop without any digit, so it is ruled out here.
    return text != "-";
}

}  // namespace

PyObject* summary_dict(std::string_view json) {
    size_t at = 0;
    skip_space(json, at);
    // Text that does not open with '{', including "", gives None.
    if (at >= json.size() || json[at] != '{') Py_RETURN_NONE;
    ++at;
    vs::Ref out = vs::Ref::steal(PyDict_New());
    if (!out) return nullptr;
    skip_space(json, at);
    if (at < json.size() && json[at] == '}') return out.release();
    for (;;) {
        std::string_view key, value;
        bool key_string, value_string;
        // A key must be a quoted string; a bare number as key gives None.
        if (!read_token(json, at, key, key_string) || !key_string) Py_RETURN_NONE;
        skip_space(json, at);
        if (at >= json.size() || json[at++] != ':') Py_RETURN_NONE;
        if (!read_token(json, at, value, value_string)) Py_RETURN_NONE;
        // PyLong_FromString reads a NUL-terminated C string, which the view is not, so the value
        // is copied first.
        const std::string value_text(value);
        vs::Ref item = vs::Ref::steal(whole_number(value) ? PyLong_FromString(value_text.c_str(), nullptr, 10)
                                                          : PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        vs::Ref name = vs::Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!item || !name) {
            // Not UTF-8: not a summary this client understands.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        // A repeated key overwrites the earlier value.
        if (PyDict_SetItem(out.get(), name.get(), item.get()) < 0) return nullptr;
        skip_space(json, at);
        // A trailing comma, as in {"a":"1",}, loops back and fails at the key read, giving None.
        if (at < json.size() && json[at] == ',') {
            ++at;
            continue;
        }
        if (at < json.size() && json[at] == '}') return out.release();
        Py_RETURN_NONE;
    }
}

}  // namespace client
