/*
 * Decodes Native column data into arrays of new Python objects, one per row. read_prefix consumes
 * the state a column tree carries ahead of its values, and read_column then dispatches on the kind
 * and advances the Cursor past each column. Fixed-width readers check the whole column's bytes
 * once and build each value with a lambda, some sharing one object between equal raw values.
 * Array, Map, Tuple, Nullable and LowCardinality readers recurse into their child columns and
 * assemble the results. Readers return false on failure, with malformed() setting a ValueError for
 * inconsistent data.
 */
#include "reader.hpp"

#include "calendar.hpp"
#include "tracking.hpp"
#include "values.hpp"

#include <algorithm>
#include <unordered_map>

namespace native {
namespace {

constexpr uint64_t kLowCardinalityVersion = 1;  // shared dictionaries with additional keys
// Bit 8 of the LowCardinality flags asks for a global dictionary, which is refused, and bit 9 says
// this chunk carries its own dictionary before the indices.
constexpr uint64_t kIndexTypeMask = 0xff;
constexpr uint64_t kNeedGlobalDictionary = 1ULL << 8;
constexpr uint64_t kHasAdditionalKeys = 1ULL << 9;

// Always returns false, so a caller can write return malformed(...).
bool malformed(const char* what) {
    PyErr_Format(PyExc_ValueError, "malformed Native data: %s", what);
    return false;
}

// Every fixed-width scalar column: `make(p)` builds the value at p.
template <class Make>
bool read_fixed(Cursor& c, size_t n, size_t width, PyObject** out, const uint8_t* nulls, Make make) {
    // Bounds are checked for the whole column before anything is built, and the cursor moves past
    // all n values at once; a null row still uses its width bytes, but no value is built for it.
    if (!c.need_values(n) || !c.need(n * width)) return false;
    const char* p = c.p;
    c.p += n * width;
    for (size_t i = 0; i < n; ++i, p += width) {
        if (nulls && nulls[i]) {
            out[i] = Py_NewRef(Py_None);
        } else if (!(out[i] = make(p))) {
            return false;
        }
    }
    return true;
}

// The same for values that repeat often (dates and times): equal raw values share one object.
template <class Make>
bool read_cached(Cursor& c, size_t n, size_t width, PyObject** out, const uint8_t* nulls, Make make) {
    ValueCache cache;
    return read_fixed(c, n, width, out, nulls, [&](const char* p) -> PyObject* {
        // The raw value, widened to 64 bits, is the key; any width other than 2 or 4 is read as 8
        // bytes.
        uint64_t key = width == 2 ? load<uint16_t>(p) : width == 4 ? load<uint32_t>(p) : load<uint64_t>(p);
        if (PyObject* hit = cache.get(key)) return hit;
        PyObject* v = make(p);
        if (v) cache.put(key, v);
        return v;
    });
}

bool read_int(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    // Width times sign makes one switch key: Int16 gives -2 and UInt32 gives 4, while widths 16
    // and 32 fall to the default and go through make_wide_int.
    switch (t.width * (t.is_signed ? -1 : 1)) {
        case -1: return read_fixed(c, n, 1, out, nulls, [](const char* p) { return PyLong_FromLong(load<int8_t>(p)); });
        case -2: return read_fixed(c, n, 2, out, nulls, [](const char* p) { return PyLong_FromLong(load<int16_t>(p)); });
        case -4: return read_fixed(c, n, 4, out, nulls, [](const char* p) { return PyLong_FromLong(load<int32_t>(p)); });
        case -8: return read_fixed(c, n, 8, out, nulls, [](const char* p) { return PyLong_FromLongLong(load<int64_t>(p)); });
        case 1: return read_fixed(c, n, 1, out, nulls, [](const char* p) { return PyLong_FromLong(load<uint8_t>(p)); });
        case 2: return read_fixed(c, n, 2, out, nulls, [](const char* p) { return PyLong_FromLong(load<uint16_t>(p)); });
        // PyLong_FromLong would be too narrow where long has 32 bits, so UInt32 uses the unsigned
        // form.
        case 4: return read_fixed(c, n, 4, out, nulls, [](const char* p) { return PyLong_FromUnsignedLong(load<uint32_t>(p)); });
        case 8:
            return read_fixed(c, n, 8, out, nulls, [](const char* p) { return PyLong_FromUnsignedLongLong(load<uint64_t>(p)); });
        default: {
            int width = t.width;
            bool is_signed = t.is_signed;
            return read_fixed(c, n, static_cast<size_t>(width), out, nulls,
                              [=](const char* p) { return make_wide_int(p, width, is_signed); });
        }
    }
}

bool read_strings(Cursor& c, size_t n, PyObject** out, const uint8_t* nulls) {
    if (!c.need_values(n)) return false;
    TextCache cache;
    for (size_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        // Each string is read through c.bytes even for a null row, which keeps the cursor on the
        // next row's length.
        if (!c.bytes(data, len)) return false;
        if (nulls && nulls[i]) {
            out[i] = Py_NewRef(Py_None);
        } else if (!(out[i] = cache.text(data, len))) {
            return false;
        }
    }
    return true;
}

bool read_fixed_strings(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    size_t width = static_cast<size_t>(t.width);
    TextCache cache;
    return read_fixed(c, n, width, out, nulls, [width, &cache](const char* p) {
        size_t len = width;
        while (len > 0 && p[len - 1] == '\0') --len;
        return cache.text(p, len);
    });
}

bool read_datetime64(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    int64_t unit = 1;
    for (int i = 0; i < t.scale; ++i) unit *= 10;
    PyObject* zone = t.zone.get();
    return read_cached(c, n, 8, out, nulls, [=](const char* p) {
        int64_t ticks = load<int64_t>(p);
        // Floor division keeps the fraction non-negative for times before 1970: at scale 3, ticks
        // -1500 give seconds -2 and frac 500, so 500,000 microseconds; at scale 9, ticks
        // 1,234,567,891 give 1 second and 234,567 microseconds.
        int64_t seconds = floor_div(ticks, unit);
        int64_t frac = floor_mod(ticks, unit);
        // Finer than microseconds cannot be held by datetime: the extra digits are dropped.
        int64_t micros = unit >= 1000000 ? frac / (unit / 1000000) : frac * (1000000 / unit);
        return make_datetime(seconds, static_cast<int>(micros), zone);
    });
}

bool read_enum(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    std::unordered_map<int64_t, PyObject*> names;
    // The map is built once per call; a value missing from the type's elements is an error, and
    // each name found is a new reference to the element's text object.
    for (const auto& item : t.items) names.emplace(item.value, item.text.get());
    auto name_of = [&](int64_t v) -> PyObject* {
        auto it = names.find(v);
        if (it == names.end()) {
            PyErr_Format(PyExc_ValueError, "malformed Native data: value %lld is not an element of %s",
                         static_cast<long long>(v), t.text.c_str());
            return nullptr;
        }
        return Py_NewRef(it->second);
    };
    // Width 1 reads int8; any other width reads int16.
    if (t.width == 1) return read_fixed(c, n, 1, out, nulls, [&](const char* p) { return name_of(load<int8_t>(p)); });
    return read_fixed(c, n, 2, out, nulls, [&](const char* p) { return name_of(load<int16_t>(p)); });
}

// Offsets of an Array or Map column: the cumulative end of each row's elements; `total` is the number
// of elements that follow.
bool read_offsets(Cursor& c, size_t n, std::vector<uint64_t>& offsets, uint64_t& total) {
    if (!c.need(n * 8)) return false;
    offsets.resize(n);
    uint64_t prev = 0;
    // Offsets must never decrease, and row i spans from the previous offset to offsets[i], so [2,
    // 2, 5] gives rows of 2, 0 and 3 elements and a total of 5.
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = load<uint64_t>(c.p + i * 8);
        if (v < prev) return malformed("array offsets decrease");
        offsets[i] = prev = v;
    }
    c.p += n * 8;
    total = n ? offsets[n - 1] : 0;
    // The element count goes through need_values before the caller allocates that many slots.
    return c.need_values(total);
}

bool read_array(Cursor& c, const Type& t, size_t n, PyObject** out) {
    std::vector<uint64_t> offsets;
    uint64_t total;
    if (!read_offsets(c, n, offsets, total)) return false;
    Values items(total);
    if (!read_column(c, *t.children[0], total, items.data())) return false;
    uint64_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t end = offsets[i];
        PyObject* list = built(PyList_New(static_cast<Py_ssize_t>(end - start)));
        if (!list) return false;
        for (uint64_t j = start; j < end; ++j) {
            // PyList_SET_ITEM takes over the reference, so the slot in items is cleared to leave
            // one owner.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(j - start), items[j]);
            items[j] = nullptr;
        }
        out[i] = list;
        start = end;
    }
    return true;
}

bool read_map(Cursor& c, const Type& t, size_t n, PyObject** out) {
    std::vector<uint64_t> offsets;
    uint64_t total;
    if (!read_offsets(c, n, offsets, total)) return false;
    Values keys(total), values(total);
    if (!read_column(c, *t.children[0], total, keys.data()) || !read_column(c, *t.children[1], total, values.data()))
        return false;
    uint64_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* dict = out[i] = PyDict_New();
        if (!dict) return false;
        for (uint64_t j = start; j < offsets[i]; ++j)
            if (PyDict_SetItem(dict, keys[j], values[j]) < 0) return false;
        start = offsets[i];
    }
    return true;
}

bool read_tuple(Cursor& c, const Type& t, size_t n, PyObject** out) {
    size_t width = t.children.size();
    for (size_t i = 0; i < n; ++i)
        if (!(out[i] = built(PyTuple_New(static_cast<Py_ssize_t>(width))))) return false;
    Values element(n);
    for (size_t k = 0; k < width; ++k) {
        if (!read_column(c, *t.children[k], n, element.data())) return false;
        for (size_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(out[i], static_cast<Py_ssize_t>(k), element[i]);
            // PyTuple_SET_ITEM takes the reference, and clearing the slot lets element be reused
            // for the next column.
            element[i] = nullptr;
        }
    }
    return true;
}

bool read_nullable(Cursor& c, const Type& t, size_t n, PyObject** out) {
    if (!c.need(n)) return false;
    // The null map is one byte per row, with nonzero meaning NULL; the inner column still holds a
    // slot for every row.
    const uint8_t* nulls = reinterpret_cast<const uint8_t*>(c.p);
    c.p += n;
    const Type& inner = *t.children[0];
    if (!read_column(c, inner, n, out, nulls)) return false;
    // Readers of compound types ignore the null map; put None in afterwards.
    for (size_t i = 0; i < n; ++i)
        if (nulls[i] && out[i] != Py_None) Py_SETREF(out[i], Py_NewRef(Py_None));
    return true;
}

// LowCardinality: per chunk of rows, a dictionary of distinct values and one index per row into it.
// For LowCardinality(Nullable(T)) the dictionary holds T and index 0 stands for NULL.
bool read_low_cardinality(Cursor& c, const Type& t, size_t n, PyObject** out) {
    const Type& inner = *t.children[0];
    bool nullable = inner.kind == Kind::Nullable;
    const Type& key_type = nullable ? *inner.children[0] : inner;
    Values dict;
    bool have_dict = false;
    size_t done = 0;
    while (done < n) {
        uint64_t flags;
        if (!c.u64(flags)) return false;
        uint64_t index_type = flags & kIndexTypeMask;
        if (index_type > 3) return malformed("unknown LowCardinality index type");
        if (flags & kNeedGlobalDictionary) return malformed("LowCardinality with a global dictionary");
        if (flags & kHasAdditionalKeys) {
            uint64_t keys;
            if (!c.u64(keys) || !c.need_values(keys)) return false;
            // A chunk with additional keys replaces the dictionary; a chunk without them keeps the
            // previous chunk's dictionary.
            dict.reset(keys);
            if (!read_column(c, key_type, keys, dict.data())) return false;
            have_dict = true;
        }
        if (!have_dict) return malformed("LowCardinality data without a dictionary");
        uint64_t rows;
        if (!c.u64(rows)) return false;
        // A chunk must add at least one row and no more than the rows still wanted.
        if (rows == 0 || rows > n - done) return malformed("LowCardinality row count");
        // Index types 0 to 3 give widths of 1, 2, 4 or 8 bytes, so flags 0x201 carry a dictionary
        // and 2-byte indices.
        size_t width = size_t{1} << index_type;
        if (!c.need(rows * width)) return false;
        for (size_t i = 0; i < rows; ++i, c.p += width) {
            uint64_t idx = width == 1   ? load<uint8_t>(c.p)
                           : width == 2 ? load<uint16_t>(c.p)
                           : width == 4 ? load<uint32_t>(c.p)
                                        : load<uint64_t>(c.p);
            if (idx >= dict.size()) return malformed("LowCardinality index out of range");
            // Every row takes a new reference to the shared dictionary object, so equal values are
            // one object.
            out[done + i] = Py_NewRef(nullable && idx == 0 ? Py_None : dict[idx]);
        }
        done += rows;
    }
    return true;
}

}  // namespace

bool read_prefix(Cursor& c, const Type& t) {
    // Only LowCardinality has a prefix of its own, a version word, and its child is not searched;
    // Nullable, Array, Tuple and Map pass the search to each child in order.
    switch (t.kind) {
        case Kind::LowCardinality: {
            uint64_t version;
            if (!c.u64(version)) return false;
            if (version != kLowCardinalityVersion) return malformed("unknown LowCardinality serialization version");
            return true;
        }
        case Kind::Nullable:
        case Kind::Array:
        case Kind::Tuple:
        case Kind::Map:
            for (const auto& child : t.children)
                if (!read_prefix(c, *child)) return false;
            return true;
        default: return true;
    }
}

bool read_column(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t* nulls) {
    switch (t.kind) {
        case Kind::Int: return read_int(c, t, n, out, nulls);
        case Kind::Float32:
            return read_fixed(c, n, 4, out, nulls, [](const char* p) { return PyFloat_FromDouble(load<float>(p)); });
        case Kind::Float64:
            return read_fixed(c, n, 8, out, nulls, [](const char* p) { return PyFloat_FromDouble(load<double>(p)); });
        case Kind::Bool:
            // Any nonzero byte is True.
            return read_fixed(c, n, 1, out, nulls, [](const char* p) { return PyBool_FromLong(*p != 0); });
        case Kind::String: return read_strings(c, n, out, nulls);
        case Kind::FixedString: return read_fixed_strings(c, t, n, out, nulls);
        case Kind::Date:
            return read_cached(c, n, 2, out, nulls, [](const char* p) { return make_date(load<uint16_t>(p)); });
        case Kind::Date32:
            return read_cached(c, n, 4, out, nulls, [](const char* p) { return make_date(load<int32_t>(p)); });
        case Kind::DateTime: {
            PyObject* zone = t.zone.get();
            return read_cached(c, n, 4, out, nulls,
                               [zone](const char* p) { return make_datetime(load<uint32_t>(p), 0, zone); });
        }
        case Kind::DateTime64: return read_datetime64(c, t, n, out, nulls);
        case Kind::Decimal: {
            PyObject* cls = decimal_class(*t.classes);
            if (!cls) return false;
            int width = t.width, scale = t.scale;
            auto make = [=](const char* p) { return make_decimal(cls, p, width, scale); };
            // Decimals of up to 8 bytes go through the value cache; wider ones are built one by
            // one.
            if (width <= 8) return read_cached(c, n, static_cast<size_t>(width), out, nulls, make);
            return read_fixed(c, n, static_cast<size_t>(width), out, nulls, make);
        }
        case Kind::UUID: {
            PyObject* cls = uuid_class(*t.classes);
            if (!cls) return false;
            return read_fixed(c, n, 16, out, nulls, [cls](const char* p) { return make_uuid(cls, p); });
        }
        case Kind::IPv4: {
            // IPv4 is built from its 32-bit integer and IPv6 from its 16 raw bytes.
            PyObject* cls = ipv4_class(*t.classes);
            if (!cls) return false;
            return read_fixed(c, n, 4, out, nulls, [cls](const char* p) -> PyObject* {
                vs::Ref v = vs::Ref::steal(PyLong_FromUnsignedLong(load<uint32_t>(p)));
                return v ? PyObject_CallOneArg(cls, v.get()) : nullptr;
            });
        }
        case Kind::IPv6: {
            PyObject* cls = ipv6_class(*t.classes);
            if (!cls) return false;
            return read_fixed(c, n, 16, out, nulls, [cls](const char* p) -> PyObject* {
                vs::Ref v = vs::Ref::steal(PyBytes_FromStringAndSize(p, 16));
                return v ? PyObject_CallOneArg(cls, v.get()) : nullptr;
            });
        }
        case Kind::Enum: return read_enum(c, t, n, out, nulls);
        // Nothing has one byte per row and always gives None, ignoring any null map.
        case Kind::Nothing: return read_fixed(c, n, 1, out, nullptr, [](const char*) { return Py_NewRef(Py_None); });
        case Kind::Nullable: return read_nullable(c, t, n, out);
        case Kind::Array: return read_array(c, t, n, out);
        case Kind::Tuple: return read_tuple(c, t, n, out);
        case Kind::Map: return read_map(c, t, n, out);
        case Kind::LowCardinality: return read_low_cardinality(c, t, n, out);
    }
    // A kind without a case above ends here as malformed data.
    return malformed("unknown column kind");
}

}  // namespace native
