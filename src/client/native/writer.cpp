/*
 * Encodes Python values as the body of a ClickHouse Native column. write_column picks a writer by
 * type: fixed-width types go through a converter into one resized block, String becomes
 * varint-length-prefixed bytes, and Nullable writes a null-byte map before its inner values. Array
 * and Map write cumulative offsets, then recurse on their flattened elements; Tuple writes each
 * element column in turn; LowCardinality writes a dictionary and then indices. write_prefix must
 * come before the data of any column holding LowCardinality. On failure a Python exception is set
 * and `bad` is mapped back to an index into the caller's `values`.
 */
#include "writer.hpp"

#include "converters.hpp"
#include "cursor.hpp"
#include "values.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace native {
namespace {

// Written by write_prefix once for each LowCardinality type found in the type tree, ahead of any
// data.
constexpr uint64_t kLowCardinalityVersion = 1;
// Flag bits ORed with the index width code into each chunk's leading 64-bit word; every chunk
// carries its own dictionary.
constexpr uint64_t kHasAdditionalKeys = 1ULL << 9;
constexpr uint64_t kNeedUpdateDictionary = 1ULL << 10;

// Always returns false, so callers can set TypeError and fail in one `return`.
bool refuse_none(const Type& t) {
    PyErr_Format(PyExc_TypeError, "None is not allowed in a %s column (only in Nullable)", t.text.c_str());
    return false;
}

// `nulls` marks rows of a Nullable column: they get the type's zero value.
bool write_fixed(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t* nulls) {
    Converter convert = converter_for(t);
    size_t width = static_cast<size_t>(fixed_width(t));
    // One resize for all n values; rows skipped below keep the zero bytes that std::string::resize
    // fills in, which is their default value.
    char* dst = out.grow(n * width);
    for (size_t i = 0; i < n; ++i, dst += width) {
        // `dst` stays valid: nothing else grows the body during this loop.
        if (nulls && nulls[i]) continue;
        PyObject* v = values[i];
        // A Nothing column passes None on to its converter; every other kind refuses it.
        if (v == Py_None && t.kind != Kind::Nothing) {
            bad = i;
            return refuse_none(t);
        }
        if (!convert(t, v, dst)) {
            bad = i;
            return false;
        }
    }
    return true;
}

bool write_strings(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t* nulls) {
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (nulls && nulls[i]) {
            // A null row is an empty string: a single varint 0.
            out.varint(0);
            continue;
        }
        // Fast path: a compact ASCII str already stores its UTF-8 bytes, and its length in
        // characters equals its length in bytes.
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            out.bytes(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
            continue;
        }
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        const char* data;
        size_t len;
        // Holds whatever object owns `data` until out.bytes has copied it.
        vs::Ref keep;
        if (!text_bytes(v, data, len, keep)) {
            bad = i;
            return false;
        }
        out.bytes(data, len);
    }
    return true;
}

// The row (of n) whose elements include flattened element j.
size_t owner_row(const std::vector<uint64_t>& offsets, size_t j) {
    // `offsets` holds cumulative row ends, so upper_bound finds the first row whose end exceeds j.
    // With offsets {2,2,5}, j=2 and j=3 both give row 2, skipping the empty row 1.
    return static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), j) - offsets.begin());
}

// The items of a column's sequences laid out flat, each one held (a list may change under us while a
// converter runs Python code).
struct Flat {
    Values items;
    // offsets[i] is the count of items in rows 0..i; there is no leading zero.
    std::vector<uint64_t> offsets;
};

bool is_text_like(PyObject* v) { return PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v); }

bool flatten_sequences(const Type& t, PyObject* const* values, size_t n, Flat& flat, size_t& bad) {
    flat.offsets.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        if (is_text_like(v) || !PySequence_Check(v)) {
            bad = i;
            PyErr_Format(PyExc_TypeError, "expected a list or tuple, got %s", vs::type_name(v));
            return false;
        }
        // Gives a list or tuple whose item array can be read directly.
        vs::Ref seq = vs::Ref::steal(PySequence_Fast(v, "expected a sequence"));
        if (!seq) {
            bad = i;
            return false;
        }
        Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.get());
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        for (Py_ssize_t j = 0; j < len; ++j) flat.items.push(items[j]);
        flat.offsets.push_back(flat.items.size());
    }
    return true;
}

bool write_offsets(Out& out, const std::vector<uint64_t>& offsets) {
    // n cumulative ends, each as 8 bytes in host byte order.
    out.put(offsets.data(), offsets.size() * 8);
    return true;
}

bool write_array(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    Flat flat;
    if (!flatten_sequences(t, values, n, flat, bad)) return false;
    write_offsets(out, flat.offsets);
    size_t inner_bad = 0;
    if (!write_column(out, *t.children[0], flat.items.data(), flat.items.size(), inner_bad)) {
        // inner_bad indexes the flattened items; owner_row turns it back into a row of this
        // column.
        bad = owner_row(flat.offsets, inner_bad);
        return false;
    }
    return true;
}

bool write_tuple(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    size_t width = t.children.size();
    Flat flat;
    if (!flatten_sequences(t, values, n, flat, bad)) return false;
    for (size_t i = 0; i < n; ++i) {
        // A row's length is the difference of consecutive cumulative ends; row 0 starts at 0.
        size_t len = flat.offsets[i] - (i ? flat.offsets[i - 1] : 0);
        if (len != width) {
            bad = i;
            PyErr_Format(PyExc_ValueError, "expected %zu items for %s, got %zu", width, t.text.c_str(), len);
            return false;
        }
    }
    std::vector<PyObject*> element(n);
    for (size_t k = 0; k < width; ++k) {
        // Items are laid out row by row, so element k of row i sits at i*width+k. With width 3,
        // row 2's element 1 is item 7.
        for (size_t i = 0; i < n; ++i) element[i] = flat.items[i * width + k];  // held by flat
        // `element` has one entry per row, so `bad` is already a row index here.
        if (!write_column(out, *t.children[k], element.data(), n, bad)) return false;
    }
    return true;
}

bool write_map(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    std::vector<vs::Ref> keep;
    std::vector<PyObject*> keys, vals;
    std::vector<uint64_t> offsets;
    keep.reserve(n);
    offsets.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        if (!PyDict_Check(v)) {
            bad = i;
            PyErr_Format(PyExc_TypeError, "expected a dict, got %s", vs::type_name(v));
            return false;
        }
        // A snapshot of the pairs, so that the dict cannot change under us.
        vs::Ref items = vs::Ref::steal(PyDict_Items(v));
        if (!items) {
            bad = i;
            return false;
        }
        // PyDict_Items gives a list of 2-tuples, so the pairs can be read without checks.
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
            PyObject* pair = PyList_GET_ITEM(items.get(), j);
            keys.push_back(PyTuple_GET_ITEM(pair, 0));
            vals.push_back(PyTuple_GET_ITEM(pair, 1));
        }
        offsets.push_back(keys.size());
        // Keeps each items list alive, because keys and vals only borrow from it until both
        // columns are written.
        keep.push_back(std::move(items));
    }
    write_offsets(out, offsets);
    size_t inner_bad = 0;
    if (!write_column(out, *t.children[0], keys.data(), keys.size(), inner_bad) ||
        !write_column(out, *t.children[1], vals.data(), vals.size(), inner_bad)) {
        // Keys and values share the same offsets, so either column's index maps to the same row.
        bad = owner_row(offsets, inner_bad);
        return false;
    }
    return true;
}

bool write_nullable(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    const Type& inner = *t.children[0];
    std::vector<uint8_t> nulls(n);
    // One byte per row, 1 for None; the inner writer skips those rows.
    for (size_t i = 0; i < n; ++i) nulls[i] = values[i] == Py_None;
    out.put(nulls.data(), n);
    // Only fixed-width and String inner types are handled; null rows get zero bytes or an empty
    // string.
    if (fixed_width(inner)) return write_fixed(out, inner, values, n, bad, nulls.data());
    if (inner.kind == Kind::String) return write_strings(out, inner, values, n, bad, nulls.data());
    PyErr_Format(PyExc_TypeError, "cannot write %s", t.text.c_str());
    bad = 0;
    return false;
}

// One chunk: the distinct values as a dictionary, then each row's index into it. For
// LowCardinality(Nullable(T)) index 0 is NULL and its dictionary entry a placeholder.
bool write_low_cardinality(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    // An empty column writes nothing, not even the serialization word.
    if (n == 0) return true;
    const Type& inner = *t.children[0];
    bool nullable = inner.kind == Kind::Nullable;
    const Type& key_type = nullable ? *inner.children[0] : inner;
    // Maps each distinct value to its dictionary slot. Python equality decides, so 1, 1.0 and True
    // share one slot.
    vs::Ref positions = vs::Ref::steal(PyDict_New());
    if (!positions) return false;
    std::vector<PyObject*> dict;
    std::vector<uint64_t> index(n);
    std::vector<size_t> first_row;
    if (nullable) {
        // Slot 0 stands for NULL; its first_row entry only keeps the two vectors aligned.
        dict.push_back(Py_None);
        first_row.push_back(0);
    }
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (v == Py_None) {
            if (!nullable) {
                bad = i;
                return refuse_none(t);
            }
            index[i] = 0;
            continue;
        }
        PyObject* known = PyDict_GetItemWithError(positions.get(), v);
        if (known) {
            index[i] = PyLong_AsUnsignedLongLong(known);
            continue;
        }
        if (PyErr_Occurred()) {
            bad = i;
            return false;
        }
        vs::Ref pos = vs::Ref::steal(PyLong_FromSize_t(dict.size()));
        if (!pos || PyDict_SetItem(positions.get(), v, pos.get()) < 0) {
            bad = i;
            return false;
        }
        index[i] = dict.size();
        // The value is borrowed from the caller's `values`, which stay alive through the write.
        dict.push_back(v);
        first_row.push_back(i);
    }
    size_t keys = dict.size();
    // Code 0 to 3 selects 1-, 2-, 4- or 8-byte indices (width 1 << code). For example, 300 keys
    // gives code 1, so indices are 2 bytes.
    uint64_t index_type = keys <= 0x100 ? 0 : keys <= 0x10000 ? 1 : keys <= 0x100000000ULL ? 2 : 3;
    out.put_le<uint64_t>(index_type | kHasAdditionalKeys | kNeedUpdateDictionary);
    out.put_le<uint64_t>(keys);
    std::vector<uint8_t> placeholder(keys, 0);
    // Marks the NULL slot as null, so the key writer fills it with a zero value or an empty string
    // and never sees None.
    if (nullable) placeholder[0] = 1;
    size_t key_bad = 0;
    bool ok = fixed_width(key_type) ? write_fixed(out, key_type, dict.data(), keys, key_bad, placeholder.data())
              : key_type.kind == Kind::String ? write_strings(out, key_type, dict.data(), keys, key_bad, placeholder.data())
                                               : (PyErr_Format(PyExc_TypeError, "cannot write %s", t.text.c_str()), false);
    if (!ok) {
        // key_bad is a dictionary slot; first_row turns it into the first row that held that
        // value.
        bad = first_row[key_bad];
        return false;
    }
    out.put_le<uint64_t>(n);
    size_t width = size_t{1} << index_type;
    char* dst = out.grow(n * width);
    // Copies the first `width` bytes of each 64-bit index, which on a little-endian host are its
    // low-order bytes.
    for (size_t i = 0; i < n; ++i, dst += width) std::memcpy(dst, &index[i], width);
    return true;
}

}  // namespace

void write_prefix(Out& out, const Type& t) {
    // The recursion stops at a LowCardinality, so only its version word is written for it. Other
    // types pass through to their children in order, so a LowCardinality nested in an Array, Tuple
    // or Map still gets its prefix.
    if (t.kind == Kind::LowCardinality) {
        out.put_le<uint64_t>(kLowCardinalityVersion);
        return;
    }
    for (const auto& child : t.children) write_prefix(out, *child);
}

bool write_column(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad) {
    // The width test runs first, so a fixed-width kind never reaches the switch.
    if (fixed_width(t)) return write_fixed(out, t, values, n, bad, nullptr);
    switch (t.kind) {
        case Kind::String: return write_strings(out, t, values, n, bad, nullptr);
        case Kind::Nullable: return write_nullable(out, t, values, n, bad);
        case Kind::Array: return write_array(out, t, values, n, bad);
        case Kind::Tuple: return write_tuple(out, t, values, n, bad);
        case Kind::Map: return write_map(out, t, values, n, bad);
        case Kind::LowCardinality: return write_low_cardinality(out, t, values, n, bad);
        default: break;
    }
    bad = 0;
    PyErr_Format(PyExc_TypeError, "cannot write %s", t.text.c_str());
    return false;
}

}  // namespace native
