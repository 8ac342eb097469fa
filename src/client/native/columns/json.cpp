// JSON: per block, the paths the column keeps apart (the typed ones its type names, then the dynamic
// ones the block states, each a Dynamic column), and the shared data: the other paths of each row
// with their values, each with its type. A row is a dict, a path "a.b" a dict {"a": {"b": ...}} in
// it; a path that a row does not have (NULL) is left out.
//
// Rows are written as JSON text (the string form that the server reads for a JSON column): a dict
// through json.dumps, a str as it is.
#include "native/columns/binary_values.hpp"
#include "native/columns/families.hpp"

#include <algorithm>
#include <numeric>

namespace native {
namespace {

constexpr uint64_t kObjectV1 = 0;  // with the most dynamic paths the column may hold
// Version 1 means one JSON text per row. read_structure keeps the version it reads in the width of
// the announced type, and write_as_text always announces this one.
constexpr uint64_t kObjectString = 1;
constexpr uint64_t kObjectV2 = 2;

// A path of the type text: names joined by dots, each plain or backquoted.
std::string path_name(TypeParser& p) {
    // Name parts are appended only while the path so far is non-empty and a dot follows. An empty
    // first part gives an empty path, which parse_json rejects.
    std::string path(p.ident());
    while (!path.empty() && p.eat('.')) path += "." + std::string(p.ident());
    return path;
}

bool parse_json(TypeParser& p, Type& t) {
    // JSON with no argument list has no typed paths and is accepted as it is.
    if (!p.eat('(')) return true;
    std::vector<std::pair<std::string, std::unique_ptr<Type>>> typed;
    do {
        std::string path = path_name(p);
        if (path.empty()) return p.malformed();
        // SKIP clauses and name=value settings are skipped whole. Only entries of the form path
        // Type become children.
        if (path == "SKIP" || p.peek('=')) {  // SKIP path, SKIP REGEXP '...', max_dynamic_paths=N...
            p.skip_argument();
            continue;
        }
        auto type = p.parse();
        if (!type) return false;
        typed.emplace_back(std::move(path), std::move(type));
    } while (p.eat(','));
    if (!p.eat(')')) return p.malformed();
    // The typed paths come in the order of their names.
    std::sort(typed.begin(), typed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // names and children stay parallel: entry k of each describes typed path k, and read_json
    // reads those columns in this sorted order.
    for (auto& [path, type] : typed) {
        vs::Ref name = vs::Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape"));
        if (!name) return false;
        t.names.push_back(std::move(name));
        t.children.push_back(std::move(type));
    }
    return true;
}

bool read_structure(Cursor& c, const Type& t) {
    // Cleared first, so a failed read leaves no paths from the previous block behind; announced()
    // then reports the missing prefix.
    t.announced.reset();
    uint64_t version, count;
    if (!c.u64(version)) return false;
    auto announced = std::make_unique<Type>();
    announced->family = &kDynamic;
    announced->classes = t.classes;
    // The version is stored in width so that read_json and skip_json can tell the text form (1)
    // from the structured ones.
    announced->width = static_cast<int>(version);
    if (version == kObjectString) {
        t.announced = std::move(announced);
        return true;
    }
    // For version 0, the maximum path count is read only to move past it.
    if (version == kObjectV1) {
        uint64_t max_paths;
        if (!c.varint(max_paths)) return false;
    } else if (version != kObjectV2) {
        PyErr_Format(PyExc_TypeError,
                     "unsupported ClickHouse type: %s (serialization version %llu of JSON; this client reads "
                     "versions 0, 1 and 2)",
                     t.text.c_str(), static_cast<unsigned long long>(version));
        return false;
    }
    // Each dynamic path gets its own Dynamic type, which shares the column's classes, text and
    // binary types.
    if (!c.varint(count) || !c.need_values(count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const char* path;
        size_t len;
        if (!c.bytes(path, len)) return false;
        vs::Ref name = vs::Ref::steal(PyUnicode_DecodeUTF8(path, static_cast<Py_ssize_t>(len), "surrogateescape"));
        if (!name) return false;
        auto dynamic = std::make_unique<Type>();
        dynamic->family = &kDynamic;
        dynamic->classes = t.classes;
        dynamic->text = t.text;
        dynamic->binary_types = t.binary_types;
        announced->names.push_back(std::move(name));
        announced->children.push_back(std::move(dynamic));
    }
    // The prefixes of the typed paths come before those of the dynamic paths, the same order in
    // which read_json reads their columns.
    for (const auto& typed : t.children)
        if (!read_prefix(c, *typed)) return false;
    for (const auto& dynamic : announced->children)
        if (!read_prefix(c, *dynamic)) return false;
    t.announced = std::move(announced);
    return true;
}

// Fails with an error when data arrives before a prefix has been read for this block.
bool announced(const Type& t) {
    if (t.announced) return true;
    return malformed("JSON data without the paths it holds");
}

// Puts value at the path "a.b.c" of dict: in dict["a"]["b"]["c"], making the inner dicts.
bool set_path(PyObject* dict, PyObject* path, PyObject* value) {
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(path, &len);
    if (!text) return false;
    const std::string_view whole(text, static_cast<size_t>(len));
    PyObject* at = dict;
    size_t start = 0;
    // Walks every dotted part except the last, descending into an existing dict or inserting an
    // empty one. The step start = dot + 1 runs only when the body does not break.
    for (size_t dot; (dot = whole.find('.', start)) != std::string_view::npos; start = dot + 1) {
        vs::Ref key = vs::Ref::steal(PyUnicode_DecodeUTF8(text + start, static_cast<Py_ssize_t>(dot - start), "surrogateescape"));
        if (!key) return false;
        PyObject* inner = PyDict_GetItemWithError(at, key.get());
        if (!inner) {
            if (PyErr_Occurred()) return false;
            vs::Ref fresh = vs::Ref::steal(PyDict_New());
            if (!fresh || PyDict_SetItem(at, key.get(), fresh.get()) < 0) return false;
            inner = fresh.get();
        } else if (!PyDict_Check(inner)) {
            break;  // a value and deeper paths under one name: the rest of the path names a key here
        }
        at = inner;
    }
    // start stays 0 when the path has no dot, or when its first part already holds a non-dict. For
    // "a.b.c" with "a" = 5, the whole "a.b.c" becomes a key of the top dict. If "a" is a dict and
    // "b" under it is not, start is 2 and the key "b.c" goes into dict["a"].
    if (start == 0) return PyDict_SetItem(at, path, value) == 0;
    vs::Ref key = vs::Ref::steal(PyUnicode_DecodeUTF8(text + start, static_cast<Py_ssize_t>(whole.size() - start), "surrogateescape"));
    return key && PyDict_SetItem(at, key.get(), value) == 0;
}

bool read_json_text(Cursor& c, size_t n, PyObject** out) {
    // json.loads is looked up once per call and applied to each row's string.
    vs::Ref json = vs::Ref::steal(PyImport_ImportModule("json"));
    vs::Ref loads = json ? vs::Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : vs::Ref();
    if (!loads) return false;
    for (size_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        if (!c.bytes(data, len)) return false;
        vs::Ref text = vs::Ref::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), "surrogateescape"));
        if (!text || !(out[i] = PyObject_CallOneArg(loads.get(), text.get()))) return false;
    }
    return true;
}

bool read_json(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    if (!announced(t)) return false;
    const Type& dynamic = *t.announced;
    // In the text form each row is a length-prefixed JSON string, parsed by json.loads.
    if (dynamic.width == static_cast<int>(kObjectString)) return read_json_text(c, n, out);
    std::vector<Values> typed(t.children.size()), paths(dynamic.children.size());
    // The column order is fixed: every typed path, then every dynamic path, each with n rows, then
    // the offsets, the shared paths and the shared values.
    for (size_t k = 0; k < t.children.size(); ++k) {
        typed[k].reset(n);
        if (!read_column(c, *t.children[k], n, typed[k].data())) return false;
    }
    for (size_t k = 0; k < dynamic.children.size(); ++k) {
        paths[k].reset(n);
        if (!read_column(c, *dynamic.children[k], n, paths[k].data())) return false;
    }
    std::vector<uint64_t> offsets;
    uint64_t total;
    // offsets holds each row's cumulative end in the shared data, and total is the number of
    // shared entries in the whole block.
    if (!read_offsets(c, n, offsets, total)) return false;
    Values shared_paths(total);
    for (uint64_t j = 0; j < total; ++j) {
        const char* data;
        size_t len;
        if (!c.bytes(data, len)) return false;
        if (!(shared_paths[j] = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), "surrogateescape"))) return false;
    }
    Values shared_values(total);
    BinaryTypes types(*t.classes);
    for (uint64_t j = 0; j < total; ++j) {
        const char* data;
        size_t len;
        if (!c.bytes(data, len)) return false;
        // Each shared value is a byte string that carries its own type and value, and it is
        // decoded from a cursor bounded to that string.
        Cursor value(data, data + len);
        if (!(shared_values[j] = types.value(value))) return false;
    }
    uint64_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* dict = out[i] = PyDict_New();
        if (!dict) return false;
        // Typed paths are set for every row. Dynamic paths are set only when the row's value is
        // not None, so a missing path is left out.
        for (size_t k = 0; k < t.children.size(); ++k)
            if (!set_path(dict, t.names[k].get(), typed[k][i])) return false;
        for (size_t k = 0; k < dynamic.children.size(); ++k)
            if (paths[k][i] != Py_None && !set_path(dict, dynamic.names[k].get(), paths[k][i])) return false;
        // Each row takes the shared entries from the previous row's end up to its own. For
        // example, offsets [2, 2, 3] give row 0 entries 0 and 1, row 1 none, and row 2 entry 2.
        for (uint64_t j = start; j < offsets[i]; ++j)
            if (!set_path(dict, shared_paths[j], shared_values[j])) return false;
        start = offsets[i];
    }
    return true;
}

bool skip_json(Cursor& c, const Type& t, uint64_t n) {
    if (!announced(t)) return false;
    const Type& dynamic = *t.announced;
    // Skips the parts in the same order that read_json reads them.
    if (dynamic.width == static_cast<int>(kObjectString)) return skip_texts(c, n);
    for (const auto& typed : t.children)
        if (!skip_column(c, *typed, n)) return false;
    for (const auto& path : dynamic.children)
        if (!skip_column(c, *path, n)) return false;
    uint64_t total;
    // The shared paths and the shared values are both length-prefixed strings, hence two skips of
    // total entries each.
    return skip_offsets(c, n, total) && skip_texts(c, total) && skip_texts(c, total);
}

// Always announces the string form, so write_json sends one JSON text per row.
void write_as_text(Out& out, const Type&) { out.put_le<uint64_t>(kObjectString); }

bool write_json(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    vs::Ref json = vs::Ref::steal(PyImport_ImportModule("json"));
    vs::Ref dumps = json ? vs::Ref::steal(PyObject_GetAttrString(json.get(), "dumps")) : vs::Ref();
    if (!dumps) return false;
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        vs::Ref text;
        // A str is sent as it is, without being checked as JSON. A dict goes through json.dumps;
        // if that fails, text stays empty and the failure is reported below with its exception
        // still set.
        if (PyUnicode_Check(v)) {
            text = vs::Ref::borrow(v);
        } else if (PyDict_Check(v)) {
            text = vs::Ref::steal(PyObject_CallOneArg(dumps.get(), v));
        } else {
            bad = i;
            return v == Py_None ? refuse_none(t) : refuse(v, "dict or str (JSON text)");
        }
        Py_ssize_t len;
        // Encoding to UTF-8 can also fail, for example for a str holding lone surrogates. bad then
        // names that row.
        const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
        if (!data) {
            bad = i;
            return false;
        }
        out.bytes(data, static_cast<size_t>(len));
    }
    return true;
}

}  // namespace

const Family kJSON{.parse = parse_json,
                   .read = read_json,
                   .write = write_json,
                   .skip = skip_json,
                   .read_prefix = read_structure,
                   .write_prefix = write_as_text,
                   .track = track_any,
                   .atomic = Atomic::kNo};

}  // namespace native
