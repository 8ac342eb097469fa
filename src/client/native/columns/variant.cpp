// Variant(T1, T2...): a discriminator per row (the index of the variant it holds, 255 for NULL),
// then the values of each variant for the rows that hold it. The value of a row is the value of its
// variant, or None.
//
// A value written goes to the first variant whose kind of Python value it is (an int to an integer
// variant, a str to String...) and that takes it, else to the first variant that takes it at all.
#include "native/columns/variant.hpp"

#include "native/columns/families.hpp"
#include "native/columns/dates.hpp"

#include <datetime.h>

namespace native {
namespace {

constexpr uint64_t kBasicDiscriminators = 0;

bool parse_variant(TypeParser& p, Type& t) {
    if (!p.children(t, false)) return false;
    if (t.children.size() >= kNullDiscriminator) return p.malformed();
    return true;
}

bool read_mode(Cursor& c, const Type& t) {
    uint64_t mode;
    if (!c.u64(mode)) return false;
    // Compact discriminators are written to MergeTree parts only; a Native body has one per row.
    if (mode != kBasicDiscriminators) return malformed("Variant discriminators in a compact form");
    for (const auto& child : t.children)
        if (!read_prefix(c, *child)) return false;
    return true;
}

void write_mode(Out& out, const Type& t) {
    out.put_le<uint64_t>(kBasicDiscriminators);
    for (const auto& child : t.children) write_prefix(out, *child);
}

// The discriminators of n rows, checked, and how many rows each variant has.
bool read_discriminators(Cursor& c, const Type& t, uint64_t n, const uint8_t*& discriminators,
                         std::vector<uint64_t>& counts) {
    if (!c.need_values(n)) return false;
    discriminators = reinterpret_cast<const uint8_t*>(c.p);
    c.p += n;
    counts.assign(t.children.size(), 0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t d = discriminators[i];
        if (d == kNullDiscriminator) continue;
        if (d >= counts.size()) return malformed("Variant discriminator out of range");
        ++counts[d];
    }
    return true;
}

bool read_variant(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    const uint8_t* discriminators;
    std::vector<uint64_t> counts;
    if (!read_discriminators(c, t, n, discriminators, counts)) return false;
    std::vector<Values> columns(t.children.size());
    for (size_t k = 0; k < t.children.size(); ++k) {
        columns[k].reset(counts[k]);
        if (counts[k] && !read_column(c, *t.children[k], counts[k], columns[k].data())) return false;
    }
    std::vector<uint64_t> next(t.children.size(), 0);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t d = discriminators[i];
        if (d == kNullDiscriminator) {
            out[i] = Py_NewRef(Py_None);
            continue;
        }
        out[i] = columns[d][next[d]];
        columns[d][next[d]++] = nullptr;
    }
    return true;
}

bool skip_variant(Cursor& c, const Type& t, uint64_t n) {
    const uint8_t* discriminators;
    std::vector<uint64_t> counts;
    if (!read_discriminators(c, t, n, discriminators, counts)) return false;
    for (size_t k = 0; k < t.children.size(); ++k)
        if (!skip_column(c, *t.children[k], counts[k])) return false;
    return true;
}

// Whether v is the kind of Python value that the variant's family reads as.
bool natural(const Type& t, PyObject* v) {
    const Family* f = t.family;
    if (PyBool_Check(v)) return f == &kBool;
    if (PyLong_Check(v))
        return f == &kInt8 || f == &kInt16 || f == &kInt32 || f == &kInt64 || f == &kUInt8 || f == &kUInt16 ||
               f == &kUInt32 || f == &kUInt64 || f == &kWideInt;
    if (PyFloat_Check(v)) return f == &kFloat32 || f == &kFloat64 || f == &kBFloat16;
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return f == &kString || f == &kFixedString || f == &kEnum;
    if (PyList_Check(v) || PyTuple_Check(v)) return f == &kArray || f == &kTuple;
    if (PyDict_Check(v)) return f == &kMap || f == &kJSON;
    if (!datetime_api()) {
        PyErr_Clear();
        return false;
    }
    if (PyDateTime_Check(v)) return f == &kDateTime || f == &kDateTime64;
    if (PyDate_Check(v)) return f == &kDate || f == &kDate32;
    if (PyDelta_Check(v)) return f == &kTime || f == &kTime64;
    return false;
}

// Whether the variant takes v (written to a scratch body, which is then dropped).
bool takes(const Type& t, PyObject* v) {
    std::string scratch;
    Out out(scratch);
    size_t bad = 0;
    if (write_column(out, t, &v, 1, bad)) return true;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    return false;
}

bool write_variant(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    std::vector<uint8_t> discriminators(n, kNullDiscriminator);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) continue;
        bool found = false;
        for (int pass = 0; pass < 2 && !found; ++pass)
            for (size_t k = 0; k < t.children.size() && !found; ++k)
                if ((pass == 1 || natural(*t.children[k], v)) && takes(*t.children[k], v)) {
                    discriminators[i] = static_cast<uint8_t>(k);
                    found = true;
                }
        if (PyErr_Occurred()) {
            bad = i;
            return false;
        }
        if (!found) {
            bad = i;
            PyErr_Format(PyExc_TypeError, "%R is a value of none of the variants of %s", v, t.text.c_str());
            return false;
        }
    }
    return write_variant_rows(out, t, values, n, discriminators.data(), bad);
}

}  // namespace

bool write_variant_rows(Out& out, const Type& t, PyObject* const* values, size_t n, const uint8_t* discriminators,
                        size_t& bad) {
    out.put(discriminators, n);
    std::vector<PyObject*> column;
    std::vector<size_t> rows;
    for (size_t k = 0; k < t.children.size(); ++k) {
        column.clear();
        rows.clear();
        for (size_t i = 0; i < n; ++i)
            if (discriminators[i] == k) {
                column.push_back(values[i]);
                rows.push_back(i);
            }
        size_t inner_bad = 0;
        if (!column.empty() && !write_column(out, *t.children[k], column.data(), column.size(), inner_bad)) {
            bad = rows[inner_bad];
            return false;
        }
    }
    return true;
}

const Family kVariant{.parse = parse_variant,
                      .read = read_variant,
                      .write = write_variant,
                      .skip = skip_variant,
                      .read_prefix = read_mode,
                      .write_prefix = write_mode,
                      .track = track_any,
                      .atomic = Atomic::kChildren};

}  // namespace native
