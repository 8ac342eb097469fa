/*
 * Turns a statement and an optional params dict into the text that is sent. statement_text walks
 * the SQL from one '%' to the next and copies the text in between into storage. A PlaceholderLexer
 * is kept in step with the source so it can tell whether each placeholder stands in code. A %%
 * becomes one percent sign, and a %(name)s becomes the literal that append_literal writes for
 * params[name]. Any other use of '%' is refused with a ValueError.
 */
#include "params.hpp"

#include "literals.hpp"
#include "params_lexer.hpp"

namespace client {
namespace {

// Returns false, so a caller can pass the refusal straight on; the excerpt is at most 12 bytes and
// shorter near the end of the text.
bool refuse_placeholder(std::string_view sql, size_t at) {
    // PyErr_Format takes no "%.*s"; the excerpt goes in as a string of its own.
    const std::string near(sql.substr(at, 12));
    PyErr_Format(PyExc_ValueError,
                 "unsupported placeholder at position %zu (%s...): with params, use %%(name)s for a value and "
                 "%%%% for a literal percent sign",
                 at, near.c_str());
    return false;
}

// A value inside quotes or a comment would be read as more of that text, where a crafted one could end
// it (a quote, a backquote, "*/") and carry on as SQL.
bool refuse_place(Place place, PyObject* name) {
    const char* hint = place == Place::string_literal
                           ? "the value is quoted for you, so write the placeholder without quotes around it"
                       : place == Place::quoted_identifier ? "a parameter stands for a value, never for a name"
                                                           : "a parameter can only stand where a value can";
    PyErr_Format(PyExc_ValueError, "placeholder %%(%U)s is inside %s; %s", name, place_name(place), hint);
    return false;
}

}  // namespace

bool statement_text(const State& s, PyObject* sql, PyObject* params, std::string& storage, std::string_view& text) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(sql, &size);
    if (!data) return false;
    const std::string_view in(data, static_cast<size_t>(size));
    if (params == Py_None) {
        text = in;
        return true;
    }
    storage.clear();
    // The 64 spare bytes leave room for literals longer than their placeholders; a longer result
    // only makes the string grow.
    storage.reserve(in.size() + 64);
    PlaceholderLexer lexer(in);
    size_t from = 0;
    for (size_t at = in.find('%'); at != std::string_view::npos; at = in.find('%', from)) {
        storage.append(in, from, at - from);
        // The lexer reads source bytes, not storage, up to this '%' before place() is asked; each
        // %% and each literal is reported too, so its position stays on the source.
        lexer.read_to(at);
        if (at + 1 < in.size() && in[at + 1] == '%') {
            storage += '%';
            lexer.percent();
            from = at + 2;
            continue;
        }
        // close is the first ')' after "%(", so a name cannot hold ')'; for "%(a)s" at 0, close is
        // 3 and the name is 3 - 0 - 2 = 1 byte long.
        const size_t close = at + 1 < in.size() && in[at + 1] == '(' ? in.find(')', at + 2) : std::string_view::npos;
        if (close == std::string_view::npos || close + 1 >= in.size() || in[close + 1] != 's')
            return refuse_placeholder(in, at);
        vs::Ref name = vs::Ref::steal(
            PyUnicode_DecodeUTF8(in.data() + at + 2, static_cast<Py_ssize_t>(close - at - 2), "strict"));
        if (!name) return false;
        if (const Place place = lexer.place(); place != Place::code) return refuse_place(place, name.get());
        PyObject* value = PyDict_GetItemWithError(params, name.get());
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_KeyError, "query parameter '%U' is used in the statement but not given in params",
                             name.get());
            return false;
        }
        // Takes its own reference, since the lookup only lends one and rendering the literal may
        // run Python code.
        vs::Ref hold = vs::Ref::borrow(value);
        const size_t before = storage.size();
        if (!append_literal(s, storage, value, name.get())) return false;
        // "1 -%(x)s" with x = -5 must not become "1 --5", the start of a comment.
        if (before && storage[before - 1] == '-' && storage.size() > before && storage[before] == '-')
            storage.insert(before, 1, ' ');
        // The lexer learns what the literal became, so a trailing word or number carries on, and
        // it skips close + 2 - at source bytes, the whole placeholder.
        lexer.literal(std::string_view(storage).substr(before), close + 2 - at);
        from = close + 2;
    }
    // The text after the last placeholder, or all of it when there is no '%'.
    storage.append(in, from, std::string_view::npos);
    text = storage;
    return true;
}

}  // namespace client
