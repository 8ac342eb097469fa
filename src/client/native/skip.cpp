#include "skip.hpp"

namespace native {
namespace {

constexpr uint64_t kIndexTypeMask = 0xff;
constexpr uint64_t kHasAdditionalKeys = 1ULL << 9;

bool malformed(const char* what) {
    PyErr_Format(PyExc_ValueError, "malformed Native data: %s", what);
    return false;
}

bool skip_bytes(Cursor& c, uint64_t n) {
    if (!c.need_values(n)) return false;
    c.p += n;
    return true;
}

// The element count that the offsets of an Array or Map column announce: the last offset.
bool skip_offsets(Cursor& c, uint64_t n, uint64_t& total) {
    if (!c.need_values(n) || !c.need(n * 8)) return false;
    total = n ? load<uint64_t>(c.p + (n - 1) * 8) : 0;
    c.p += n * 8;
    return true;
}

bool skip_low_cardinality(Cursor& c, const Type& t, uint64_t n) {
    const Type& inner = *t.children[0];
    const Type& key_type = inner.kind == Kind::Nullable ? *inner.children[0] : inner;
    for (uint64_t done = 0; done < n;) {
        uint64_t flags, rows;
        if (!c.u64(flags)) return false;
        if ((flags & kIndexTypeMask) > 3) return malformed("unknown LowCardinality index type");
        if (flags & kHasAdditionalKeys) {
            uint64_t keys;
            if (!c.u64(keys) || !skip_column(c, key_type, keys)) return false;
        }
        if (!c.u64(rows)) return false;
        if (rows == 0 || rows > n - done) return malformed("LowCardinality row count");
        const uint64_t width = uint64_t{1} << (flags & kIndexTypeMask);
        if (!c.need_values(rows) || !skip_bytes(c, rows * width)) return false;
        done += rows;
    }
    return true;
}

}  // namespace

bool skip_column(Cursor& c, const Type& t, uint64_t n) {
    if (const int width = fixed_width(t)) {
        if (n > c.left() / static_cast<uint64_t>(width)) return c.truncated();
        c.p += n * static_cast<uint64_t>(width);
        return true;
    }
    switch (t.kind) {
        case Kind::String:
            if (!c.need_values(n)) return false;
            for (uint64_t i = 0; i < n; ++i) {
                const char* data;
                size_t len;
                if (!c.bytes(data, len)) return false;
            }
            return true;
        case Kind::Nullable: return skip_bytes(c, n) && skip_column(c, *t.children[0], n);
        case Kind::Array: {
            uint64_t total;
            return skip_offsets(c, n, total) && skip_column(c, *t.children[0], total);
        }
        case Kind::Map: {
            uint64_t total;
            return skip_offsets(c, n, total) && skip_column(c, *t.children[0], total) &&
                   skip_column(c, *t.children[1], total);
        }
        case Kind::Tuple:
            for (const auto& child : t.children)
                if (!skip_column(c, *child, n)) return false;
            return true;
        case Kind::LowCardinality: return skip_low_cardinality(c, t, n);
        default: return malformed("unknown column kind");
    }
}

}  // namespace native
