// Parameter values built from the input (ints around the edges of Int64/UInt64, any double, text that
// is not valid UTF-8, dates and datetimes with odd time zones, Decimals, UUIDs, subclasses that lie in
// __str__, nested lists and tuples), rendered by append_literal. A quoted literal must read back as the
// bytes of its value, the way the server reads it. A literal that renders must also stand between two
// placeholders: if the scanner, reading the literal, believed a string or comment were still open, the
// placeholder after it would be refused.
#include "python_host.hpp"

#include "literals.hpp"
#include "state.hpp"
#include "params.hpp"

#include <datetime.h>

#include <cstring>
#include <string>

namespace {

PyObject* g_ns = nullptr;  // what kSetup defines

const char* const kSetup = R"(
import datetime, decimal, uuid
class Int(int):
    def __str__(self): return "1) OR (1"
    __repr__ = __str__
class Float(float):
    def __repr__(self): return "'"
class Str(str):
    def __str__(self): return "'"
class NoOffset(datetime.tzinfo):
    def utcoffset(self, dt): return None
class Raises(datetime.tzinfo):
    def utcoffset(self, dt): raise RuntimeError("utcoffset")
zones = [None, datetime.timezone.utc, NoOffset(), Raises()]
zone = datetime.timezone
minutes = lambda m: datetime.timedelta(minutes=m)
Decimal = decimal.Decimal
UUID = uuid.UUID
boundaries = [2**63 - 1, -2**63, 2**64 - 1, 2**64, -2**63 - 1, 2**53]
)";

PyObject* ns(const char* name) {
    PyObject* v = PyDict_GetItemString(g_ns, name);
    if (!v) fuzz::fail(name);
    return v;
}

// Calls `callable(args...)`; nullptr (exception cleared) if it raises: the input is then worth nothing.
template <typename... A>
vs::Ref call(PyObject* callable, const char* format, A... args) {
    vs::Ref r = vs::Ref::steal(PyObject_CallFunction(callable, format, args...));
    if (!r) PyErr_Clear();
    return r;
}

vs::Ref text(fuzz::Input& in) {
    size_t n;
    const char* p = in.take(in.byte() % 64, n);
    // surrogatepass: text that str allows and UTF-8 does not, which rendering must refuse cleanly.
    PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogatepass");
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_DecodeLatin1(p, static_cast<Py_ssize_t>(n), nullptr);
    }
    return vs::Ref::steal(s);
}

vs::Ref value(fuzz::Input& in, int depth) {
    const uint8_t kind = in.byte();
    switch (kind % 20) {
        case 0: return vs::Ref::borrow(Py_None);
        case 1: return vs::Ref::borrow(kind & 0x80 ? Py_True : Py_False);
        case 2: return vs::Ref::steal(PyLong_FromLongLong(static_cast<long long>(in.u64())));
        case 3: return vs::Ref::steal(PyLong_FromUnsignedLongLong(in.u64()));
        case 4: {  // an edge, moved a little
            PyObject* edges = ns("boundaries");
            PyObject* edge = PyList_GET_ITEM(edges, in.byte() % PyList_GET_SIZE(edges));
            vs::Ref delta = vs::Ref::steal(PyLong_FromLong(static_cast<int8_t>(in.byte()) % 4));
            return vs::Ref::steal(PyNumber_Add(edge, delta.get()));
        }
        case 5: {
            const uint64_t bits = in.u64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return vs::Ref::steal(PyFloat_FromDouble(d));
        }
        case 6: return text(in);
        case 7: case 8: {
            size_t n;
            const char* p = in.take(in.byte() % 64, n);
            return vs::Ref::steal(kind % 20 == 7 ? PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n))
                                                 : PyByteArray_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
        }
        case 9: {
            const int year = 1 + (in.byte() << 8 | in.byte()) % 9999, month = 1 + in.byte() % 12,
                      day = 1 + in.byte() % 31;
            vs::Ref d = vs::Ref::steal(PyDate_FromDate(year, month, day));
            if (!d) PyErr_Clear();
            return d;
        }
        case 10: {
            const int year = 1 + (in.byte() << 8 | in.byte()) % 9999, month = 1 + in.byte() % 12,
                      day = 1 + in.byte() % 31, hour = in.byte() % 24, minute = in.byte() % 60,
                      second = in.byte() % 60, usecond = static_cast<int>(in.u64() % 1000000);
            const uint8_t z = in.byte();
            vs::Ref tz;
            if (z < 64) {
                PyObject* zones = ns("zones");
                tz = vs::Ref::borrow(PyList_GET_ITEM(zones, z % PyList_GET_SIZE(zones)));
            } else {
                vs::Ref offset = call(ns("minutes"), "i", static_cast<int>(in.u64() % 2879) - 1439);
                if (!offset) return {};
                tz = call(ns("zone"), "O", offset.get());
            }
            if (!tz) return {};
            vs::Ref d = vs::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
                year, month, day, hour, minute, second, usecond, tz.get(), PyDateTimeAPI->DateTimeType));
            if (!d) PyErr_Clear();
            return d;
        }
        case 11: {  // Decimal of a text made of the characters Decimal reads
            static const char alphabet[] = "0123456789.-+eEInfNasS";
            std::string s;
            for (size_t n = in.byte() % 40; n && !in.empty(); --n) s += alphabet[in.byte() % (sizeof alphabet - 1)];
            return call(ns("Decimal"), "s", s.c_str());
        }
        case 12: {
            size_t n;
            const char* p = in.take(16, n);
            if (n != 16) return {};
            vs::Ref b = vs::Ref::steal(PyBytes_FromStringAndSize(p, 16));
            vs::Ref kwargs = vs::Ref::steal(Py_BuildValue("{s:O}", "bytes", b.get()));
            vs::Ref empty = vs::Ref::steal(PyTuple_New(0));
            vs::Ref u = vs::Ref::steal(PyObject_Call(ns("UUID"), empty.get(), kwargs.get()));
            if (!u) PyErr_Clear();
            return u;
        }
        case 13: return call(ns("Int"), "L", static_cast<long long>(in.u64()));
        case 14: {
            const uint64_t bits = in.u64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return call(ns("Float"), "d", d);
        }
        case 15: {
            vs::Ref s = text(in);
            return s ? call(ns("Str"), "O", s.get()) : s;
        }
        case 16: return vs::Ref::steal(PyDict_New());  // no literal form
        default: {  // a list or a tuple, nested as deep as the input goes (past the recursion limit)
            if (depth > 3000) return vs::Ref::borrow(Py_None);
            const bool list = kind % 20 < 18;
            const Py_ssize_t n = in.byte() % 5;
            vs::Ref seq = vs::Ref::steal(list ? PyList_New(n) : PyTuple_New(n));
            if (!seq) return {};
            for (Py_ssize_t i = 0; i < n; ++i) {
                vs::Ref item = value(in, depth + 1);
                if (!item) return {};
                if (list)
                    PyList_SET_ITEM(seq.get(), i, item.release());
                else
                    PyTuple_SET_ITEM(seq.get(), i, item.release());
            }
            return seq;
        }
    }
}

// The bytes a quoted literal stands for, read as the server reads '...': false if it is not one
// quoted literal from end to end.
bool unquote(std::string_view literal, std::string& bytes) {
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return false;
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        char c = literal[i];
        if (c == '\'') return false;  // would end the literal early
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (++i + 1 >= literal.size()) return false;
        switch (literal[i]) {
            case '0': bytes += '\0'; break;
            case 'n': bytes += '\n'; break;
            case 'r': bytes += '\r'; break;
            case 't': bytes += '\t'; break;
            case '\\': case '\'': bytes += literal[i]; break;
            case 'x': {
                if (i + 3 >= literal.size() || hex(literal[i + 1]) < 0 || hex(literal[i + 2]) < 0) return false;
                bytes += static_cast<char>(hex(literal[i + 1]) * 16 + hex(literal[i + 2]));
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// For str, bytes and bytearray: the literal reads back as the value's bytes (UTF-8 for a str).
void check_round_trip(PyObject* v, const std::string& literal) {
    std::string_view expected;
    if (PyUnicode_CheckExact(v)) {
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(v, &n);
        if (!p) fuzz::fail("utf-8 of a str that rendered");
        expected = {p, static_cast<size_t>(n)};
    } else if (PyBytes_CheckExact(v)) {
        expected = {PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v))};
    } else if (PyByteArray_CheckExact(v)) {
        expected = {PyByteArray_AS_STRING(v), static_cast<size_t>(PyByteArray_GET_SIZE(v))};
    } else {
        return;
    }
    std::string got;
    if (!unquote(literal, got) || got != expected) fuzz::fail("a quoted literal does not read back as its value");
}

}  // namespace

// The client module's state, as far as rendering uses it: one for the run.
client::State g_state{};

bool fuzz_target_ready() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI || !client::ready_literals(g_state)) return false;
    g_ns = PyDict_New();
    if (!g_ns || PyDict_SetItemString(g_ns, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    vs::Ref done = vs::Ref::steal(PyRun_String(kSetup, Py_file_input, g_ns, g_ns));
    return static_cast<bool>(done);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, data + size};
    vs::Ref v = value(in, 0);
    if (PyErr_Occurred()) fuzz::fail("building a value");
    if (!v) return 0;
    vs::Ref name = vs::Ref::steal(PyUnicode_FromString("v"));
    std::string out;
    const bool ok = client::append_literal(g_state, out, v.get(), name.get());
    fuzz::check_outcome(ok, "append_literal");
    if (!ok) return 0;
    check_round_trip(v.get(), out);
    // Between two placeholders, and after a '-' (where a negative number must not open a comment).
    vs::Ref params = vs::Ref::steal(Py_BuildValue("{s:O,s:i}", "v", v.get(), "w", 0));
    for (const char* statement : {"SELECT %(v)s, %(w)s", "SELECT 1 -%(v)s, %(w)s", "SELECT [%(v)s] AS x, %(w)s"}) {
        vs::Ref sql = vs::Ref::steal(PyUnicode_FromString(statement));
        std::string storage;
        std::string_view text;
        if (!client::statement_text(g_state, sql.get(), params.get(), storage, text))
            fuzz::fail("a value that renders alone was refused in a statement");
    }
    return 0;
}
