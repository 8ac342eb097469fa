/*
 * Turns table and column names into backtick-quoted identifiers for statements. Names with control
 * bytes are refused. Table text is split at the first dot outside quotes, and each part has any
 * caller quoting removed before it is quoted again. Refusals set ValueError or TypeError and
 * return false. A refused table may still leave its database part appended to `out`.
 */
#include "identifiers.hpp"

#include <string_view>

namespace client {
namespace {

// Backslash escapes are read the same way by every server version.
void append_quoted(std::string& out, std::string_view name) {
    out += '`';
    for (char c : name) {
        // Backtick and backslash each get a backslash before them, so a`b becomes `a\`b`.
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    out += '`';
}

bool has_control_bytes(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// One part of a table name: plain, or quoted with ` or " (escapes by backslash or doubling).
// Returns the unquoted name, or false if the quoting is malformed.
bool unquote(std::string_view part, std::string& name) {
    name.clear();
    if (part.empty() || (part.front() != '`' && part.front() != '"')) {
        name.assign(part);
        return true;
    }
    const char q = part.front();
    if (part.size() < 2 || part.back() != q) return false;
    for (size_t i = 1; i + 1 < part.size(); ++i) {
        char c = part[i];
        if (c == '\\') {
            // An escape needs a character before the closing quote: in "a\" the backslash would
            // take the closing quote, so the part is refused.
            if (i + 2 >= part.size()) return false;
            c = part[++i];
        } else if (c == q) {
            // Inside the quotes, a quote must be doubled ("" reads as one "); a single one ends
            // the name too early, as in `a`b`, which is refused.
            if (i + 2 >= part.size() || part[i + 1] != q) return false;
            ++i;
        }
        name += c;
    }
    return true;
}

// The position of the dot that separates database and table, outside quotes; npos if none.
size_t find_separator(std::string_view text) {
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            // The escaped character is skipped, so an escaped quote does not end the quoted run.
            if (c == '\\') ++i;
            else if (c == quote) quote = (i + 1 < text.size() && text[i + 1] == quote) ? (++i, quote) : 0;
        } else if (c == '`' || c == '"') {
            quote = c;
        } else if (c == '.') {
            // Dots inside quotes are passed over: in `a.b`.c the separator is at 5.
            return i;
        }
    }
    return std::string_view::npos;
}

bool refuse_table(PyObject* table) {
    PyErr_Format(PyExc_ValueError, "invalid table name %R: expected \"table\" or \"database.table\"", table);
    return false;
}

}  // namespace

bool append_table(std::string& out, PyObject* table) {
    if (!vs::expect_str(table, "table")) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(table, &size);
    if (!data) return false;
    const std::string_view text(data, static_cast<size_t>(size));
    if (has_control_bytes(text)) return refuse_table(table);
    const size_t dot = find_separator(text);
    std::string name;
    if (dot != std::string_view::npos) {
        // Empty parts such as ".t" or "``.t" are refused.
        if (!unquote(text.substr(0, dot), name) || name.empty()) return refuse_table(table);
        append_quoted(out, name);
        out += '.';
    }
    const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
    // A second separator means three parts, as in a.b.c, which is refused.
    if (find_separator(last) != std::string_view::npos || !unquote(last, name) || name.empty())
        return refuse_table(table);
    append_quoted(out, name);
    return true;
}

bool append_column(std::string& out, PyObject* column) {
    if (!PyUnicode_Check(column)) {
        PyErr_Format(PyExc_TypeError, "column names must be str, not %s", vs::type_name(column));
        return false;
    }
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(column, &size);
    if (!data) return false;
    const std::string_view name(data, static_cast<size_t>(size));
    // Dots and quote characters are kept as written: a.b becomes `a.b`.
    if (name.empty() || has_control_bytes(name)) {
        PyErr_Format(PyExc_ValueError, "invalid column name %R", column);
        return false;
    }
    append_quoted(out, name);
    return true;
}

}  // namespace client
