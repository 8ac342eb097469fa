// Dynamic: each block states the types its values have; the data is that of a Variant of those types
// and of a shared variant, which holds values of any further types, each with its type. The value of
// a row is the value it holds, or None.
//
// Rows are written with the types their Python values name (see inferred_type), in a block that
// states those types; a Dynamic column inside another type is not written.
#include "native/columns/binary_values.hpp"
#include "native/columns/decimal.hpp"
#include "native/columns/families.hpp"
#include "native/columns/variant.hpp"

#include <datetime.h>

#include <algorithm>
#include <map>

namespace native {
namespace {

constexpr uint64_t kDynamicV1 = 1;  // with the most types the column may hold
constexpr uint64_t kDynamicV2 = 2;

bool parse_dynamic(TypeParser& p, Type&) {
    p.skip_args();  // max_types=N says how many types a column keeps apart; the data says which
    return true;
}

// Whether a type is or holds one whose structure its prefix states: a Dynamic column never holds
// one, and a body that said so could otherwise nest prefixes as deep as its length allows.
bool states_structure(const Type& t) {
    if (t.family == &kDynamic || t.family == &kJSON) return true;
    for (const auto& child : t.children)
        if (states_structure(*child)) return true;
    return false;
}

bool read_structure(Cursor& c, const Type& t) {
    t.announced.reset();
    uint64_t version, count;
    if (!c.u64(version)) return false;
    if (version == kDynamicV1) {
        uint64_t max_types;
        if (!c.varint(max_types)) return false;
    } else if (version != kDynamicV2) {
        PyErr_Format(PyExc_TypeError,
                     "unsupported ClickHouse type: %s (serialization version %llu of Dynamic; this client reads "
                     "versions 1 and 2)",
                     t.text.c_str(), static_cast<unsigned long long>(version));
        return false;
    }
    if (!c.varint(count) || !c.need_values(count)) return false;
    std::vector<std::pair<std::string, std::unique_ptr<Type>>> variants;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name;
        if (t.binary_types) {
            if (!read_binary_type(c, name)) return false;
        } else {
            const char* text;
            size_t len;
            if (!c.bytes(text, len)) return false;
            name.assign(text, len);
        }
        auto type = parse_type(name, *t.classes);
        if (!type) return false;
        if (states_structure(*type)) return malformed("a Dynamic column holding Dynamic or JSON values");
        if (t.binary_types) mark_binary_types(*type);
        variants.emplace_back(std::move(name), std::move(type));
    }
    auto shared = std::make_unique<Type>();
    shared->family = &kSharedVariant;
    shared->classes = t.classes;
    shared->atomic = false;
    variants.emplace_back("SharedVariant", std::move(shared));
    // The discriminators count the variants in the order of their names.
    std::sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto announced = std::make_unique<Type>();
    announced->family = &kVariant;
    announced->classes = t.classes;
    announced->atomic = false;
    for (auto& [name, type] : variants) announced->children.push_back(std::move(type));
    if (!read_prefix(c, *announced)) return false;
    t.announced = std::move(announced);
    return true;
}

bool announced(const Type& t) {
    if (t.announced) return true;
    return malformed("Dynamic data without the types it holds");
}

bool read_dynamic(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    return announced(t) && read_column(c, *t.announced, n, out);
}

bool skip_dynamic(Cursor& c, const Type& t, uint64_t n) { return announced(t) && skip_column(c, *t.announced, n); }

// --- writing

// The type text that a Python value names, or "" (with TypeError set) for one that names none.
std::string inferred_type(const Type& t, PyObject* v, int depth = 0) {
    auto refuse_value = [&]() {
        PyErr_Format(PyExc_TypeError,
                     "a %s value cannot be written to %s (bool, int, float, str, bytes, date, datetime, Decimal, "
                     "UUID, IP addresses and lists of one of those can)",
                     vs::type_name(v), t.text.c_str());
        return std::string();
    };
    if (PyBool_Check(v)) return "Bool";
    if (PyLong_Check(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (PyErr_Occurred()) return {};
        if (!overflow) return "Int64";
        // The narrowest of the wider integers that holds it.
        unsigned char bytes[32];
        static constexpr struct {
            size_t width;
            bool is_signed;
            const char* type;
        } wider[] = {{8, false, "UInt64"}, {16, true, "Int128"}, {16, false, "UInt128"},
                     {32, true, "Int256"}, {32, false, "UInt256"}};
        for (const auto& w : wider) {
            if (vs::compat::long_as_bytes(v, bytes, w.width, true, w.is_signed) == 0) return w.type;
            PyErr_Clear();
        }
        return refuse_value();
    }
    if (PyFloat_Check(v)) return "Float64";
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return "String";
    if (PyList_Check(v) || PyTuple_Check(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n == 0 || depth > 10) return refuse_value();  // an empty list names no element type
        std::string element = inferred_type(t, PySequence_Fast_GET_ITEM(v, 0), depth + 1);
        if (element.empty()) return {};
        for (Py_ssize_t i = 1; i < n; ++i) {
            std::string other = inferred_type(t, PySequence_Fast_GET_ITEM(v, i), depth + 1);
            if (other.empty()) return {};
            if (other != element) {
                PyErr_Format(PyExc_TypeError, "the items of a list written to %s must all be of one type (%s, %s)",
                             t.text.c_str(), element.c_str(), other.c_str());
                return {};
            }
        }
        return "Array(" + element + ")";
    }
    if (!datetime_api()) return {};
    if (PyDateTime_Check(v)) {
        // Naive is UTC, as for DateTime; an aware value keeps its zone where it has a name.
        PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
        if (tz == Py_None) return "DateTime64(6)";
        vs::Ref key = vs::Ref::steal(PyObject_GetAttrString(tz, "key"));
        if (!key) PyErr_Clear();
        if (key && PyUnicode_Check(key.get())) {
            std::string zone = "DateTime64(6, ";
            Py_ssize_t len;
            const char* text = PyUnicode_AsUTF8AndSize(key.get(), &len);
            if (!text) return {};
            append_quoted(zone, text, static_cast<size_t>(len), false);
            return zone + ")";
        }
        return "DateTime64(6, 'UTC')";
    }
    if (PyDate_Check(v)) return "Date32";
    PyObject* decimal = decimal_class(*t.classes);
    if (!decimal) return {};
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(decimal))) {
        DecimalParts parts;
        if (decimal_parts(decimal, v, parts) != DecimalRead::kOk) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%R cannot be written to %s", v, t.text.c_str());
            return {};
        }
        const int64_t scale = parts.exponent < 0 ? -parts.exponent : 0;
        const int64_t digits = static_cast<int64_t>(parts.digits.size()) + (parts.exponent > 0 ? parts.exponent : 0);
        const int64_t precision = std::max<int64_t>(std::max<int64_t>(digits, scale + 1), 1);
        if (precision > 76) return refuse_value();
        return "Decimal(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    }
    struct Named {
        PyObject* (*cls)(Classes&);
        const char* type;
    };
    for (const Named& named : {Named{uuid_class, "UUID"}, Named{ipv4_class, "IPv4"}, Named{ipv6_class, "IPv6"}}) {
        PyObject* cls = named.cls(*t.classes);
        if (!cls) return {};
        if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(cls))) return named.type;
    }
    return refuse_value();
}

// Marks where the prefix went: the structure is written with the data, which must follow it at once.
void mark_prefix(Out& out, const Type& t) { t.prefix_at = out.size(); }

bool write_dynamic(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    if (t.prefix_at != out.size()) {
        bad = 0;
        PyErr_Format(PyExc_TypeError, "cannot write %s inside another type (only as a column of its own)",
                     t.text.c_str());
        return false;
    }
    // The types of the rows, by name (which orders the variants), and each row's type.
    std::map<std::string, size_t> names;
    std::vector<std::string> row_types(n);
    for (size_t i = 0; i < n; ++i) {
        if (values[i] == Py_None) continue;
        row_types[i] = inferred_type(t, values[i]);
        if (row_types[i].empty()) {
            bad = i;
            return false;
        }
        names.emplace(row_types[i], 0);
    }
    if (names.size() > 250) {
        bad = 0;
        PyErr_Format(PyExc_ValueError, "the rows of one block name more than 250 types for %s", t.text.c_str());
        return false;
    }
    names.emplace("SharedVariant", 0);
    auto variant = std::make_unique<Type>();
    variant->family = &kVariant;
    variant->classes = t.classes;
    variant->text = t.text;
    for (auto& [name, index] : names) {
        index = variant->children.size();
        if (name == "SharedVariant") {
            auto shared = std::make_unique<Type>();
            shared->family = &kSharedVariant;
            shared->classes = t.classes;
            variant->children.push_back(std::move(shared));
            continue;
        }
        auto type = parse_type(name, *t.classes);
        if (!type) return false;
        variant->children.push_back(std::move(type));
    }
    std::vector<uint8_t> discriminators(n, kNullDiscriminator);
    for (size_t i = 0; i < n; ++i)
        if (values[i] != Py_None) discriminators[i] = static_cast<uint8_t>(names[row_types[i]]);
    // The structure: version 1, the most types, their number, their names (the shared variant's not).
    out.put_le<uint64_t>(kDynamicV1);
    out.varint(names.size() - 1);
    out.varint(names.size() - 1);
    for (const auto& [name, index] : names)
        if (name != "SharedVariant") out.bytes(name.data(), name.size());
    write_prefix(out, *variant);
    return write_variant_rows(out, *variant, values, n, discriminators.data(), bad);
}

}  // namespace

const Family kDynamic{.parse = parse_dynamic,
                      .read = read_dynamic,
                      .write = write_dynamic,
                      .skip = skip_dynamic,
                      .read_prefix = read_structure,
                      .write_prefix = mark_prefix,
                      .track = track_any,
                      .atomic = Atomic::kNo};

}  // namespace native
