/*
 * Turns the server's binary encoding of a type into the type's text and reads values whose bytes
 * start with such an encoding. append_binary_type walks the encoding recursively and appends text,
 * using append_types, append_json and append_name for compound parts. read_binary_type serves
 * column headers. The shared-variant column stores one length-prefixed string per row;
 * BinaryTypes::value decodes the type, parses its text once per distinct encoding, and row_value
 * reads the value that follows in RowBinary layout.
 */
#include "native/columns/binary_values.hpp"

#include "native/columns/families.hpp"

#include <cctype>

namespace native {
namespace {

// Uses the same nesting limit as the text type parser.
constexpr int kMaxBinaryDepth = kMaxTypeDepth;

bool append_binary_type(Cursor& c, std::string& text, int depth);
void append_name(std::string& text, const char* name, size_t len);

// A count, then that many types, each preceded by a name when `named` is set. A count of zero is
// refused as malformed. Each element is one level deeper.
bool append_types(Cursor& c, std::string& text, int depth, bool named) {
    uint64_t n;
    if (!c.varint(n)) return false;
    if (n == 0 || !c.need_values(n)) return malformed("a binary type with no elements");
    for (uint64_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        if (named) {
            const char* name;
            size_t len;
            if (!c.bytes(name, len)) return false;
            append_name(text, name, len);
            text += ' ';
        }
        if (!append_binary_type(c, text, depth + 1)) return false;
    }
    return true;
}

// As the server writes a name in a type's text: plain when it is an identifier, else backquoted.
void append_name(std::string& text, const char* name, size_t len) {
    // An identifier such as a_1 is written plainly. Text such as 1a or a b is backquoted, and a
    // backquote or backslash inside it is escaped with a backslash.
    bool plain = len > 0 && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (size_t j = 0; plain && j < len; ++j) plain = std::isalnum(static_cast<unsigned char>(name[j])) || name[j] == '_';
    if (plain) {
        text.append(name, len);
        return;
    }
    text += '`';
    for (size_t j = 0; j < len; ++j) {
        if (name[j] == '`' || name[j] == '\\') text += '\\';
        text += name[j];
    }
    text += '`';
}

// JSON: a version byte, the most dynamic paths and types, the typed paths, the paths to skip and the
// patterns of paths to skip.
bool append_json(Cursor& c, std::string& text, int depth) {
    uint64_t max_paths, n;
    if (!c.need(1)) return false;
    // Skips the version byte without checking it.
    ++c.p;
    if (!c.varint(max_paths) || !c.need(1)) return false;
    const unsigned max_types = static_cast<uint8_t>(*c.p++);
    // As the server names it: the limits only where they are not the defaults.
    std::string args;
    // For example, max_paths 2048 with 32 types gives JSON(max_dynamic_paths=2048).
    if (max_paths != 1024) args += ", max_dynamic_paths=" + std::to_string(max_paths);
    if (max_types != 32) args += ", max_dynamic_types=" + std::to_string(max_types);
    if (!c.varint(n) || !c.need_values(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        const char* path;
        size_t len;
        if (!c.bytes(path, len)) return false;
        args += ", ";
        append_name(args, path, len);
        args += ' ';
        if (!append_binary_type(c, args, depth + 1)) return false;
    }
    // Skipped paths are written as names, and skip patterns as quoted strings.
    for (int kind = 0; kind < 2; ++kind) {  // SKIP path, then SKIP REGEXP 'pattern'
        if (!c.varint(n) || !c.need_values(n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            const char* path;
            size_t len;
            if (!c.bytes(path, len)) return false;
            args += kind ? ", SKIP REGEXP " : ", SKIP ";
            if (kind) append_quoted(args, path, len, false);
            else append_name(args, path, len);
        }
    }
    text += "JSON";
    // substr(2) drops the ", " that starts every argument.
    if (!args.empty()) text += "(" + args.substr(2) + ")";
    return true;
}

bool append_zone(Cursor& c, std::string& text) {
    const char* zone;
    size_t len;
    if (!c.bytes(zone, len)) return false;
    append_quoted(text, zone, len, false);
    return true;
}

// The type text of a type in the binary encoding (DataTypesBinaryEncoding of the server).
bool append_binary_type(Cursor& c, std::string& text, int depth) {
    if (depth > kMaxBinaryDepth) return malformed("a binary type nests too deeply");
    if (!c.need(1)) return false;
    const uint8_t code = static_cast<uint8_t>(*c.p++);
    static const char* const plain[] = {
        "Nothing", "UInt8", "UInt16", "UInt32", "UInt64", "UInt128", "UInt256", "Int8", "Int16", "Int32", "Int64",
        "Int128", "Int256", "Float32", "Float64", "Date", "Date32", "DateTime",
    };
    // Codes below the size of the table map directly by index to a name that takes no arguments.
    if (code < std::size(plain)) {
        text += plain[code];
        return true;
    }
    auto byte = [&](uint8_t& v) {
        if (!c.need(1)) return false;
        v = static_cast<uint8_t>(*c.p++);
        return true;
    };
    uint8_t a, b;
    uint64_t n;
    switch (code) {
        // The comma expression appends the closing parenthesis only after the zone was read, and
        // yields true.
        case 0x12: text += "DateTime("; return append_zone(c, text) && (text += ')', true);
        case 0x13:
            if (!byte(a)) return false;
            text += "DateTime64(" + std::to_string(a) + ")";
            return true;
        case 0x14:
            if (!byte(a)) return false;
            text += "DateTime64(" + std::to_string(a) + ", ";
            return append_zone(c, text) && (text += ')', true);
        case 0x15: text += "String"; return true;
        case 0x16:
            if (!c.varint(n)) return false;
            text += "FixedString(" + std::to_string(n) + ")";
            return true;
        case 0x17:
        case 0x18: {
            if (!c.varint(n) || !c.need_values(n)) return false;
            text += code == 0x17 ? "Enum8(" : "Enum16(";
            for (uint64_t i = 0; i < n; ++i) {
                const char* name;
                size_t len;
                // Each enum value follows its name as one byte for Enum8 or two bytes for Enum16.
                // For example, a name a with value 1 gives Enum8('a' = 1).
                if (!c.bytes(name, len) || !c.need(code == 0x17 ? 1 : 2)) return false;
                const int64_t v = code == 0x17 ? load<int8_t>(c.p) : load<int16_t>(c.p);
                c.p += code == 0x17 ? 1 : 2;
                if (i) text += ", ";
                append_quoted(text, name, len, false);
                text += " = " + std::to_string(v);
            }
            text += ')';
            return true;
        }
        case 0x19:
        case 0x1A:
        case 0x1B:
        case 0x1C:
            // All four Decimal codes carry a precision byte and a scale byte, and are all written
            // as Decimal(P, S).
            if (!byte(a) || !byte(b)) return false;
            text += "Decimal(" + std::to_string(a) + ", " + std::to_string(b) + ")";
            return true;
        case 0x1D: text += "UUID"; return true;
        case 0x1E: text += "Array("; return append_binary_type(c, text, depth + 1) && (text += ')', true);
        case 0x1F: text += "Tuple("; return append_types(c, text, depth, false) && (text += ')', true);
        case 0x20: text += "Tuple("; return append_types(c, text, depth, true) && (text += ')', true);
        case 0x22: {
            static const char* const units[] = {"Nanosecond", "Microsecond", "Millisecond", "Second", "Minute", "Hour",
                                                "Day", "Week", "Month", "Quarter", "Year"};
            if (!byte(a)) return false;
            // A unit byte past the table is refused rather than indexed.
            if (a >= std::size(units)) return malformed("unknown Interval kind in a binary type");
            text += "Interval";
            text += units[a];
            return true;
        }
        case 0x23: text += "Nullable("; return append_binary_type(c, text, depth + 1) && (text += ')', true);
        case 0x26: text += "LowCardinality("; return append_binary_type(c, text, depth + 1) && (text += ')', true);
        case 0x27:
            text += "Map(";
            if (!append_binary_type(c, text, depth + 1)) return false;
            text += ", ";
            return append_binary_type(c, text, depth + 1) && (text += ')', true);
        case 0x28: text += "IPv4"; return true;
        case 0x29: text += "IPv6"; return true;
        case 0x2A: text += "Variant("; return append_types(c, text, depth, false) && (text += ')', true);
        case 0x2B:
            if (!byte(a)) return false;
            // A count of 32 is written as plain Dynamic, as the server names it.
            text += a == 32 ? "Dynamic" : "Dynamic(max_types=" + std::to_string(a) + ")";
            return true;
        case 0x2C: {  // a type with a name of its own over another's data (the geo types)
            const char* name;
            size_t len;
            if (!c.bytes(name, len)) return false;
            text.append(name, len);
            return true;
        }
        case 0x2D: text += "Bool"; return true;
        case 0x2E: {
            const char* name;
            size_t len;
            if (!c.bytes(name, len) || !c.varint(n)) return false;
            // Only functions without parameters are accepted, since the text form written here has
            // no place for them.
            if (n != 0) {
                PyErr_SetString(PyExc_TypeError,
                                "unsupported ClickHouse type: SimpleAggregateFunction of a function with parameters");
                return false;
            }
            text += "SimpleAggregateFunction(";
            text.append(name, len);
            text += ", ";
            return append_types(c, text, depth, false) && (text += ')', true);
        }
        case 0x2F: text += "Nested("; return append_types(c, text, depth, true) && (text += ')', true);
        case 0x30: return append_json(c, text, depth);
        case 0x31: text += "BFloat16"; return true;
        case 0x32: text += "Time"; return true;
        case 0x34:
            if (!byte(a)) return false;
            text += "Time64(" + std::to_string(a) + ")";
            return true;
        case 0x25: {  // a version, the function, its parameters, its arguments
            const char* name;
            size_t len;
            uint64_t version;
            std::string shown = "AggregateFunction(";
            // The message text is built on a best-effort basis. Any read that fails stops adding
            // detail. Arguments are listed only when there are no parameters and between 1 and 99
            // arguments; otherwise the text shows "(...), ...".
            if (c.varint(version) && c.bytes(name, len) && c.varint(n)) {
                shown.append(name, len);
                if (n == 0 && c.varint(n) && n > 0 && n < 100) {
                    for (uint64_t i = 0; i < n && c.need(1); ++i) {
                        shown += ", ";
                        if (!append_binary_type(c, shown, depth + 1)) break;
                    }
                } else {
                    shown += "(...), ...";
                }
            }
            // Clears whatever error a failed read set, so the TypeError below is the one raised.
            PyErr_Clear();
            shown += ')';
            PyErr_Format(PyExc_TypeError,
                         "unsupported ClickHouse type: %s (aggregate function states cannot be read or written; "
                         "select finalizeAggregation() of the column, or use a -Merge function, for their values)",
                         shown.c_str());
            return false;
        }
        default: {
            char buffer[96];
            snprintf(buffer, sizeof buffer, "a value of a type this client cannot read (binary type code 0x%02x)", code);
            PyErr_Format(PyExc_TypeError, "unsupported ClickHouse type in a Dynamic or JSON value: %s", buffer);
            return false;
        }
    }
}

// One value as RowBinary writes it.
PyObject* row_value(Cursor& c, const Type& t) {
    // A Nullable value has a flag byte, and a nonzero flag means None with no value after it.
    if (t.family == &kNullable) {
        if (!c.need(1)) return nullptr;
        if (*c.p++) return Py_NewRef(Py_None);
        return row_value(c, *t.children[0]);
    }
    // In RowBinary, a LowCardinality value is just its child's value.
    if (t.family == &kLowCardinality) return row_value(c, *t.children[0]);
    if (t.family == &kArray || t.family == &kMap) {
        uint64_t n;
        // Arrays and maps start with a varint element count.
        if (!c.varint(n) || !c.need_values(n)) return nullptr;
        if (t.family == &kArray) {
            vs::Ref list = vs::Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
            if (!list) return nullptr;
            for (uint64_t i = 0; i < n; ++i) {
                PyObject* item = row_value(c, *t.children[0]);
                if (!item) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        vs::Ref dict = vs::Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (uint64_t i = 0; i < n; ++i) {
            vs::Ref key = vs::Ref::steal(row_value(c, *t.children[0]));
            // The value is read only when the key was read, and any failure drops the partly
            // filled dict.
            vs::Ref item = key ? vs::Ref::steal(row_value(c, *t.children[1])) : vs::Ref();
            if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
        }
        return dict.release();
    }
    if (t.family == &kTuple) {
        vs::Ref tuple = vs::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t.children.size())));
        if (!tuple) return nullptr;
        for (size_t k = 0; k < t.children.size(); ++k) {
            PyObject* item = row_value(c, *t.children[k]);
            if (!item) return nullptr;
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), item);
        }
        return tuple.release();
    }
    if (t.family == &kVariant) {
        if (!c.need(1)) return nullptr;
        const uint8_t d = static_cast<uint8_t>(*c.p++);
        // Discriminator 255 is read as None. Any other discriminator must index a child type.
        if (d == 255) return Py_NewRef(Py_None);
        if (d >= t.children.size()) {
            malformed("Variant discriminator out of range");
            return nullptr;
        }
        return row_value(c, *t.children[d]);
    }
    // Every other type has the same bytes for one value in RowBinary as in a Native column.
    PyObject* out = nullptr;
    if (!read_column(c, t, 1, &out)) {
        // Releases anything read_column stored before it failed.
        Py_XDECREF(out);
        return nullptr;
    }
    return out;
}

// Each row is a length-prefixed byte string holding a type encoding and then a value. A sub-cursor
// bounded to that string keeps a value from reading into the next row. One BinaryTypes instance
// serves all rows of the call.
bool read_shared_variant(Cursor& c, const Type& t, size_t n, PyObject** out, const uint8_t*) {
    if (!c.need_values(n)) return false;
    BinaryTypes types(*t.classes);
    for (size_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        if (!c.bytes(data, len)) return false;
        Cursor value(data, data + len);
        if (!(out[i] = types.value(value))) return false;
    }
    return true;
}

// Rows are skipped as plain length-prefixed strings, without decoding their types.
bool skip_shared_variant(Cursor& c, const Type&, uint64_t n) { return skip_texts(c, n); }

}  // namespace

bool read_binary_type(Cursor& c, std::string& text) {
    text.clear();
    return append_binary_type(c, text, 0);
}

// The raw bytes of the encoding are the cache key, so each distinct encoding is parsed into a Type
// once per BinaryTypes. The value is read from the cursor right after the encoding.
PyObject* BinaryTypes::value(Cursor& c) {
    const char* start = c.p;
    std::string text;
    if (!append_binary_type(c, text, 0)) return nullptr;
    std::string key(start, static_cast<size_t>(c.p - start));
    auto it = types_.find(key);
    if (it == types_.end()) {
        auto type = parse_type(text, classes_);
        if (!type) return nullptr;
        it = types_.emplace(std::move(key), std::move(type)).first;
    }
    return row_value(c, *it->second);
}

const Family kSharedVariant{.read = read_shared_variant, .skip = skip_shared_variant, .atomic = Atomic::kNo};

}  // namespace native
