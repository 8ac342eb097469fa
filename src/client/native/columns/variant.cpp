// Variant(T1, T2...): a discriminator per row (the index of the variant it holds, 255 for NULL),
// then the values of each variant for the rows that hold it. The value of a row is the value of its
// variant, or None.
#include "native/columns/families.hpp"

namespace native {
namespace {

constexpr uint64_t kBasicDiscriminators = 0;
constexpr uint8_t kNullDiscriminator = 255;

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

}  // namespace

const Family kVariant{.parse = parse_variant,
                      .read = read_variant,
                      .skip = skip_variant,
                      .read_prefix = read_mode,
                      .write_prefix = write_mode,
                      .track = track_any,
                      .atomic = Atomic::kChildren};

}  // namespace native
