// Statements with %(name)s placeholders, as an application writes them: any text, with a params dict
// that holds a value for each name the text uses (so that the scan goes on past the first placeholder).
// Which value a name gets depends on its length, so the fuzzer chooses among them.
#include "python_host.hpp"

#include "literals.hpp"
#include "state.hpp"
#include "params.hpp"

#include <string>

namespace {

// Values whose literals end in '-' or start with one, hold quotes, backslashes, comment openers and
// percent signs: what could put the server's lexer somewhere other than where the scanner thinks.
PyObject* g_values = nullptr;

const char* const kValues = R"(
import datetime, decimal, uuid
values = [
    -5, 0, 2**64 - 1, -2**63, 1.5e300, float("-inf"), float("nan"), None, True,
    "it's -- /* */ `x` \"y\" %(a)s %% \\", "", b"\x00\\'\x80", bytearray(b"--"), "\u00e9\u2028$$",
    [1, "a", None], (2,), (), [[-1], (-2, "'")], decimal.Decimal("-1.5"), decimal.Decimal("1E+5"),
    datetime.date(2020, 1, 1), datetime.datetime(2020, 1, 1, 1, 2, 3, 4),
    uuid.UUID(int=1), object(),
]
)";

}  // namespace

// The client module's state, as far as rendering uses it: one for the run.
client::State g_state{};

bool fuzz_target_ready() {
    if (!client::ready_literals(g_state)) return false;
    vs::Ref globals = vs::Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    vs::Ref done = vs::Ref::steal(PyRun_String(kValues, Py_file_input, globals.get(), globals.get()));
    if (!done) return false;
    g_values = PyDict_GetItemString(globals.get(), "values");
    if (!g_values) return false;
    Py_INCREF(g_values);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // Not UTF-8 is refused before any scanning; keep to text the scanner reads.
    vs::Ref sql = vs::Ref::steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
    vs::Ref params = vs::Ref::steal(PyDict_New());
    if (!sql || !params) fuzz::fail("sql and params");
    Py_ssize_t length;
    const char* utf8 = PyUnicode_AsUTF8AndSize(sql.get(), &length);
    if (!utf8) fuzz::fail("utf-8 of the statement");
    const std::string_view text(utf8, static_cast<size_t>(length));
    const Py_ssize_t nvalues = PyList_GET_SIZE(g_values);
    for (size_t at = text.find("%("); at != std::string_view::npos; at = text.find("%(", at + 2)) {
        const size_t close = text.find(')', at + 2);
        if (close == std::string_view::npos) break;
        vs::Ref name = vs::Ref::steal(
            PyUnicode_DecodeUTF8(text.data() + at + 2, static_cast<Py_ssize_t>(close - at - 2), "strict"));
        if (!name) {
            PyErr_Clear();
            continue;
        }
        PyObject* value = PyList_GET_ITEM(g_values, static_cast<Py_ssize_t>(close - at - 2) % nvalues);
        if (PyDict_SetItem(params.get(), name.get(), value) < 0) fuzz::fail("params");
    }
    std::string storage;
    std::string_view out;
    const bool ok = client::statement_text(g_state, sql.get(), params.get(), storage, out);
    fuzz::check_outcome(ok, "statement_text");
    if (ok && text.find('%') == std::string_view::npos && out != text) fuzz::fail("a statement without % changed");
    return 0;
}
