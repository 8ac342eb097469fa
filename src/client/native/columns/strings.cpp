// String and FixedString: str values, or bytes where the data is not UTF-8.
#include "native/columns/strings.hpp"

#include "native/columns/families.hpp"

namespace native {

// ORs eight bytes at a time, then the tail bytes one by one. Any byte with its high bit set leaves
// that bit in acc, and the mask tests the high bit of each of the eight byte lanes.
bool is_ascii(const char* p, size_t n) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) acc |= load<uint64_t>(p + i);
    for (; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
    return (acc & 0x8080808080808080ULL) == 0;
}

PyObject* make_text(const char* p, size_t n) {
    // The empty string and single ASCII bytes take shortcuts. A single byte of 0x80 or above is
    // never valid UTF-8, so it falls through and comes back as bytes.
    if (n <= 1) {
        if (n == 0) return PyUnicode_New(0, 0);
        if (static_cast<uint8_t>(*p) < 0x80) return PyUnicode_FromOrdinal(static_cast<uint8_t>(*p));
    }
    if (is_ascii(p, n)) {
        // A maximum character of 127 makes a compact ASCII str, so the bytes can be copied
        // straight into its buffer.
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (s) std::memcpy(PyUnicode_DATA(s), p, n);
        return s;
    }
    PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    // Only a decode error falls back to bytes; a memory error is returned as a failure. For
    // example, the single byte 0xff yields b'\xff'.
    if (s || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
    PyErr_Clear();
    return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
}

bool text_bytes(PyObject* value, const char*& data, size_t& len, vs::Ref& keep) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t n;
        // The UTF-8 buffer is cached inside the str and owned by it, so keep is not needed here.
        data = PyUnicode_AsUTF8AndSize(value, &n);
        if (!data) {
            // Lone surrogates make the encoding fail. That error is replaced by a ValueError, and
            // any other error is left as it is.
            if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "str holds characters that UTF-8 cannot encode (lone surrogates)");
            }
            return false;
        }
        len = static_cast<size_t>(n);
        return true;
    }
    if (PyBytes_Check(value)) {
        data = PyBytes_AS_STRING(value);
        len = static_cast<size_t>(PyBytes_GET_SIZE(value));
        return true;
    }
    if (PyByteArray_Check(value) || PyMemoryView_Check(value)) {
        // bytearray and memoryview are copied into a fresh bytes object held by keep, so data
        // stays valid for as long as keep lives.
        keep = vs::Ref::steal(PyBytes_FromObject(value));
        if (!keep) return false;
        data = PyBytes_AS_STRING(keep.get());
        len = static_cast<size_t>(PyBytes_GET_SIZE(keep.get()));
        return true;
    }
    return refuse(value, "str or bytes");
}

bool skip_texts(Cursor& c, uint64_t n) {
    if (!c.need_values(n)) return false;
    // Each value is consumed through c.bytes, which moves the cursor past its length and data.
    for (uint64_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        if (!c.bytes(data, len)) return false;
    }
    return true;
}

namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    // The high nibble, then the low one. For example, 0x1b becomes \x1b.
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

}  // namespace

void append_quoted(std::string& out, const char* data, size_t size, bool escape_non_ascii) {
    out += '\'';
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control bytes without a short form, and DEL, are hex-escaped. For example, it's
                // becomes 'it\'s' and the byte 0x01 becomes \x01.
                if (c < 0x20 || c == 0x7f || (escape_non_ascii && c >= 0x80))
                    append_hex_byte(out, c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '\'';
}

size_t read_quoted(std::string_view s, std::string& out) {
    if (s.empty() || s[0] != '\'') return 0;
    out.clear();
    size_t pos = 1;
    // Unknown escapes yield the escaped character itself, which covers \' and \\. For example,
    // 'a\'b' x returns 6, with out holding a'b.
    while (pos < s.size() && s[pos] != '\'') {
        char c = s[pos++];
        if (c == '\\' && pos < s.size()) {
            char e = s[pos++];
            switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case '0': c = '\0'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                default: c = e;
            }
        }
        out.push_back(c);
    }
    // A missing closing quote, including a trailing lone backslash, returns 0, and out may then
    // hold a partial value.
    if (pos >= s.size()) return 0;
    return pos + 1;
}

namespace {

// --- String

bool read_strings(Cursor& c, const Type&, size_t n, PyObject** out, const uint8_t* nulls) {
    if (!c.need_values(n)) return false;
    // One cache serves the whole column, and each non-null value is built through it.
    TextCache cache;
    for (size_t i = 0; i < n; ++i) {
        const char* data;
        size_t len;
        // Null rows still consume their bytes so the cursor stays aligned with the next row.
        if (!c.bytes(data, len)) return false;
        if (nulls && nulls[i]) {
            out[i] = Py_NewRef(Py_None);
        } else if (!(out[i] = cache.text(data, len))) {
            return false;
        }
    }
    return true;
}

bool skip_strings(Cursor& c, const Type&, uint64_t n) { return skip_texts(c, n); }

bool write_strings(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad, const uint8_t* nulls) {
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (nulls && nulls[i]) {
            // A null row is written as an empty string, since only its length of 0 goes out.
            out.varint(0);
            continue;
        }
        // An exact compact-ASCII str is already valid UTF-8, so its buffer is written directly.
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
            out.bytes(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
            continue;
        }
        // None reaching this point is outside any null map, so it is refused.
        if (v == Py_None) {
            bad = i;
            return refuse_none(t);
        }
        const char* data;
        size_t len;
        // Declared per row, keep holds any bytearray copy until out.bytes has written it.
        vs::Ref keep;
        if (!text_bytes(v, data, len, keep)) {
            bad = i;
            return false;
        }
        out.bytes(data, len);
    }
    return true;
}

// --- FixedString(N)

bool parse_fixed_string(TypeParser& p, Type& t) {
    int64_t n;
    // Widths of 0, negative widths and widths above 2^30 are rejected as malformed.
    if (!p.eat('(') || !p.number(n) || !p.eat(')') || n <= 0 || n > (1 << 30)) return p.malformed();
    t.width = static_cast<int>(n);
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

bool put_fixed_string(const Type& t, PyObject* value, char* dst) {
    const char* data = nullptr;
    size_t len = 0;
    vs::Ref keep;
    if (!text_bytes(value, data, len, keep)) return false;
    // Longer values raise ValueError, and shorter ones are padded with zero bytes up to the width.
    if (len > static_cast<size_t>(t.width)) {
        PyErr_Format(PyExc_ValueError, "%zu bytes do not fit in %s", len, t.text.c_str());
        return false;
    }
    std::memcpy(dst, data, len);
    std::memset(dst + len, 0, static_cast<size_t>(t.width) - len);
    return true;
}

}  // namespace

// String is variable-length, so it has write and skip. FixedString is fixed-width, so it has parse
// and put.
const Family kString{.read = read_strings, .write = write_strings, .skip = skip_strings};
const Family kFixedString{.parse = parse_fixed_string, .read = read_fixed_strings, .put = put_fixed_string};

}  // namespace native
