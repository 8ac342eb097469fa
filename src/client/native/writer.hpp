// Writes whole columns of a Native block from Python values, one column at a time.
#pragma once
#include "types.hpp"

#include <string>

namespace native {

// Appends what grows a body.
class Out {
public:
    explicit Out(std::string& s) : s_(s) {}
    // n more bytes at the end, to be filled by the caller (the pointer is valid until the next call).
    char* grow(size_t n) {
        size_t at = s_.size();
        s_.resize(at + n);
        return s_.data() + at;
    }
    void put(const void* p, size_t n) { s_.append(static_cast<const char*>(p), n); }
    template <class T>
    void put_le(T v) {
        put(&v, sizeof v);
    }
    void varint(uint64_t v) {
        char buf[10];
        size_t n = 0;
        while (v >= 0x80) {
            buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        buf[n++] = static_cast<char>(v);
        put(buf, n);
    }
    void bytes(const char* p, size_t n) {
        varint(n);
        put(p, n);
    }
    size_t size() const { return s_.size(); }
    void reserve(size_t n) { s_.reserve(n); }

private:
    std::string& s_;
};

// The state prefix that some families (LowCardinality, also nested) put ahead of a column's data.
void write_prefix(Out& out, const Type& t);

// Writes n values (borrowed) as a column of type t. On failure an exception is set and `bad` is the
// index of the value that did not fit. Where `nulls` is given, a set byte marks a row of a Nullable
// column: it gets the type's default value.
bool write_column(Out& out, const Type& t, PyObject* const* values, size_t n, size_t& bad,
                  const uint8_t* nulls = nullptr);

}  // namespace native
