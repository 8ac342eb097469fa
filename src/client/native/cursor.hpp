// Bounds-checked reading of a Native body. Every read that would pass the end sets a ValueError that
// says the data is truncated, so no reader ever looks past the buffer.
#pragma once
#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace native {

static_assert(std::endian::native == std::endian::little, "the Native format is little-endian");

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

class Cursor {
public:
    Cursor(const char* begin, const char* end) : p(begin), end_(end) {}

    const char* p;

    size_t left() const { return static_cast<size_t>(end_ - p); }
    bool at_end() const { return p == end_; }

    bool need(size_t n) {
        if (left() >= n) return true;
        truncated();
        return false;
    }
    // n values of at least one byte each must still be there: checked before allocating for them, so a
    // corrupt count cannot make us allocate more than the body could describe.
    bool need_values(uint64_t n) {
        if (n <= left()) return true;
        truncated();
        return false;
    }

    bool varint(uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p == end_) return truncated();
            uint8_t b = static_cast<uint8_t>(*p++);
            out |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        PyErr_SetString(PyExc_ValueError, "malformed Native data: variable-length integer too long");
        return false;
    }

    bool u64(uint64_t& out) {
        if (!need(8)) return false;
        out = load<uint64_t>(p);
        p += 8;
        return true;
    }

    // A varint length followed by that many bytes.
    bool bytes(const char*& data, size_t& len) {
        uint64_t n;
        if (!varint(n)) return false;
        if (n > left()) return truncated();
        data = p;
        len = static_cast<size_t>(n);
        p += n;
        return true;
    }

    bool truncated() {
        hit_end_ = true;
        PyErr_SetString(PyExc_ValueError, "truncated Native data: the body ends inside a block");
        return false;
    }
    // Whether a read failed for want of bytes (rather than for bytes that make no sense).
    bool hit_end() const { return hit_end_; }

private:
    const char* end_;
    bool hit_end_ = false;
};

}  // namespace native
