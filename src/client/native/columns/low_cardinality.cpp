// LowCardinality(T): per chunk of rows, a dictionary of distinct values and one index per row into
// it. For LowCardinality(Nullable(T)) the dictionary holds T and index 0 stands for NULL. The values
// are those of T.
#include "native/columns/families.hpp"

namespace native {
namespace {

constexpr uint64_t kLowCardinalityVersion = 1;  // shared dictionaries with additional keys
// The low byte of each chunk's flags is the index width code: 0 to 3, for 1, 2, 4 or 8 bytes per
// index.
constexpr uint64_t kIndexTypeMask = 0xff;
constexpr uint64_t kNeedGlobalDictionary = 1ULL << 8;
constexpr uint64_t kHasAdditionalKeys = 1ULL << 9;
constexpr uint64_t kNeedUpdateDictionary = 1ULL << 10;

bool parse_low_cardinality(TypeParser& p, Type& t) { return p.eat('(') && p.child(t) && p.eat(')'); }

// Decides whether index 0 means NULL. key_type strips the Nullable, so the dictionary is read and
// written as plain T.
bool nullable_inside(const Type& t) { return t.children[0]->family == &kNullable; }
const Type& key_type(const Type& t) { return nullable_inside(t) ? *t.children[0]->children[0] : *t.children[0]; }

// The column prefix is a single version word, and only version 1 is accepted.
bool read_version(Cursor& c, const Type&) {
    uint64_t version;
    if (!c.u64(version)) return false;
    if (version != kLowCardinalityVersion) return malformed("unknown LowCardinality serialization version");
    return true;
}

void write_version(Out& out, const Type&) { out.put_le<uint64_t>(kLowCardinalityVersion); }

bool read_low_cardinality(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    const bool nullable = nullable_inside(t);
    const Type& keys_type = key_type(t);
    Values dict;
    bool have_dict = false;
    size_t done = 0;
    // A column may arrive as several chunks, each with its flags, an optional new dictionary and a
    // row count, until all n rows are filled.
    while (done < n) {
        uint64_t flags;
        if (!c.u64(flags)) return false;
        uint64_t index_type = flags & kIndexTypeMask;
        if (index_type > 3) return malformed("unknown LowCardinality index type");
        if (flags & kNeedGlobalDictionary) return malformed("LowCardinality with a global dictionary");
        // A chunk with keys replaces the dictionary, and a chunk without keys reuses the last one.
        // The first chunk must bring one.
        if (flags & kHasAdditionalKeys) {
            uint64_t keys;
            if (!c.u64(keys) || !c.need_values(keys)) return false;
            dict.reset(keys);
            if (!read_column(c, keys_type, keys, dict.data())) return false;
            have_dict = true;
        }
        if (!have_dict) return malformed("LowCardinality data without a dictionary");
        uint64_t rows;
        if (!c.u64(rows)) return false;
        // Zero rows would never advance done, and more than the remaining rows would write past
        // out, so both are rejected.
        if (rows == 0 || rows > n - done) return malformed("LowCardinality row count");
        // Index type 2, for instance, gives a width of 4 bytes.
        size_t width = size_t{1} << index_type;
        if (!c.need(rows * width)) return false;
        for (size_t i = 0; i < rows; ++i, c.p += width) {
            uint64_t idx = load_index(c.p, width);
            if (idx >= dict.size()) return malformed("LowCardinality index out of range");
            // For Nullable, index 0 gives None whatever the dictionary holds at 0. Every other row
            // gets a new reference to its dictionary entry.
            out[done + i] = Py_NewRef(nullable && idx == 0 ? Py_None : dict[idx]);
        }
        done += rows;
    }
    return true;
}

// Follows the same chunk layout as read_low_cardinality but builds no values. The keys are skipped
// by their type.
bool skip_low_cardinality(Cursor& c, const Type& t, uint64_t n) {
    const Type& keys_type = key_type(t);
    for (uint64_t done = 0; done < n;) {
        uint64_t flags, rows;
        if (!c.u64(flags)) return false;
        if ((flags & kIndexTypeMask) > 3) return malformed("unknown LowCardinality index type");
        if (flags & kHasAdditionalKeys) {
            uint64_t keys;
            if (!c.u64(keys) || !skip_column(c, keys_type, keys)) return false;
        }
        if (!c.u64(rows)) return false;
        if (rows == 0 || rows > n - done) return malformed("LowCardinality row count");
        const uint64_t width = uint64_t{1} << (flags & kIndexTypeMask);
        if (!c.need_values(rows) || !c.need_values(rows * width)) return false;
        c.p += rows * width;
        done += rows;
    }
    return true;
}

// One chunk: the distinct values as a dictionary, then each row's index into it. For
// LowCardinality(Nullable(T)) index 0 is NULL and its dictionary entry a placeholder.
bool write_low_cardinality(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t*) {
    // An empty column writes nothing, not even flags.
    if (n == 0) return true;
    const bool nullable = nullable_inside(t);
    const Type& keys_type = key_type(t);
    vs::Ref positions = vs::Ref::steal(PyDict_New());
    if (!positions) return false;
    std::vector<PyObject*> dict;
    std::vector<uint64_t> index(n);
    std::vector<size_t> first_row;
    // For Nullable, entry 0 is reserved for NULL, so real values start at index 1. first_row stays
    // parallel to dict throughout.
    if (nullable) {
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
        // positions maps each distinct value to its dictionary index using Python hashing and
        // equality, so values that compare equal, such as 1 and 1.0, share one entry. An
        // unhashable value makes this lookup raise, which fails that row.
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
        // dict holds borrowed pointers. positions also holds a reference to every non-None value
        // in dict.
        dict.push_back(v);
        first_row.push_back(i);
    }
    size_t keys = dict.size();
    // Picks the narrowest width that fits every index. For example, 256 keys still fit one-byte
    // indexes (type 0), while 300 keys need two-byte indexes (type 1).
    uint64_t index_type = keys <= 0x100 ? 0 : keys <= 0x10000 ? 1 : keys <= 0x100000000ULL ? 2 : 3;
    // Every chunk written is self-contained: it carries its own keys and sets the update flag.
    out.put_le<uint64_t>(index_type | kHasAdditionalKeys | kNeedUpdateDictionary);
    out.put_le<uint64_t>(keys);
    // Flags dictionary entry 0 as null for write_column when it is the None placeholder of a
    // Nullable.
    std::vector<uint8_t> placeholder(keys, 0);
    if (nullable) placeholder[0] = 1;
    size_t key_bad = 0;
    if (!write_column(out, keys_type, dict.data(), keys, key_bad, placeholder.data())) {
        // key_bad indexes the dictionary, and first_row maps it back to the first row that held
        // that value.
        bad = first_row[key_bad];
        return false;
    }
    out.put_le<uint64_t>(n);
    size_t width = size_t{1} << index_type;
    char* dst = out.grow(n * width);
    // Copies the first width bytes of each 64-bit index.
    for (size_t i = 0; i < n; ++i, dst += width) std::memcpy(dst, &index[i], width);
    return true;
}

// Tracking is passed to the inner type, since the values read are those of T.
void track_low_cardinality(PyObject* value, const Type& t) { track_built(value, *t.children[0]); }

}  // namespace

const Family kLowCardinality{.parse = parse_low_cardinality,
                             .read = read_low_cardinality,
                             .write = write_low_cardinality,
                             .skip = skip_low_cardinality,
                             .read_prefix = read_version,
                             .write_prefix = write_version,
                             .track = track_low_cardinality,
                             .atomic = Atomic::kChildren};

}  // namespace native
