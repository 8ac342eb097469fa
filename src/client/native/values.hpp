// The buffers and caches that the column readers build Python values with.
#pragma once
#include "cursor.hpp"
#include "python_types.hpp"
#include "columns/strings.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace native {

// A row of owned references that are released unless handed on; entries start out null.
class Values {
public:
    Values() = default;
    explicit Values(size_t n) : v_(n, nullptr) {}
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    Values(Values&& other) noexcept : v_(std::move(other.v_)) { other.v_.clear(); }
    Values& operator=(Values&& other) noexcept {
        std::swap(v_, other.v_);
        return *this;
    }
    ~Values() { clear(); }

    void reset(size_t n) {
        clear();
        v_.assign(n, nullptr);
    }
    // Appends a new reference to o.
    void push(PyObject* o) { v_.push_back(Py_NewRef(o)); }
    // Adds null entries up to n in all (amortised growth).
    void grow(size_t n) { v_.resize(n, nullptr); }
    void clear() {
        for (PyObject* o : v_) Py_XDECREF(o);
        v_.clear();
    }
    PyObject** data() { return v_.data(); }
    PyObject*& operator[](size_t i) { return v_[i]; }
    size_t size() const { return v_.size(); }
    // Gives up ownership of every entry (they were moved elsewhere).
    void forget() { v_.clear(); }

private:
    std::vector<PyObject*> v_;
};

// A small direct-mapped cache of values made from a 64-bit key, for columns where the same date or time
// repeats: the repeats share one object instead of building equal ones.
class ValueCache {
public:
    static constexpr size_t kSlots = 1024;
    ValueCache() : keys_(kSlots, 0), vals_(kSlots, nullptr) {}
    ValueCache(const ValueCache&) = delete;
    ValueCache& operator=(const ValueCache&) = delete;
    ~ValueCache() {
        for (PyObject* o : vals_) Py_XDECREF(o);
    }

    // A new reference to the cached value of `key`, or nullptr when it is not cached.
    PyObject* get(uint64_t key) {
        size_t i = slot(key);
        if (vals_[i] && keys_[i] == key) return Py_NewRef(vals_[i]);
        return nullptr;
    }
    void put(uint64_t key, PyObject* value) {
        size_t i = slot(key);
        Py_XSETREF(vals_[i], Py_NewRef(value));
        keys_[i] = key;
    }

private:
    static size_t slot(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 54); }
    std::vector<uint64_t> keys_;
    std::vector<PyObject*> vals_;
};

// Short ASCII strings that repeat (names, codes, labels) are common in results; a small two-way
// set-associative cache keyed by their bytes lets the repeats share one str, which saves both the
// allocation and the memory. A miss only costs a hash of at most kMaxLength bytes.
class TextCache {
public:
    static constexpr size_t kSets = 4096;
    static constexpr size_t kMaxLength = 32;
    TextCache() : slots_(2 * kSets, nullptr) {}
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() {
        for (PyObject* o : slots_) Py_XDECREF(o);
    }

    // Like make_text().
    PyObject* text(const char* p, size_t n) {
        if (n < 2 || n > kMaxLength) return make_text(p, n);
        PyObject** set = &slots_[2 * set_of(p, n)];
        if (same(set[0], p, n)) return Py_NewRef(set[0]);
        if (same(set[1], p, n)) {
            std::swap(set[0], set[1]);  // most recently used first
            return Py_NewRef(set[0]);
        }
        PyObject* s = make_text(p, n);
        if (s && PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s)) {
            Py_XDECREF(set[1]);
            set[1] = set[0];
            set[0] = Py_NewRef(s);
        }
        return s;
    }

private:
    static bool same(PyObject* s, const char* p, size_t n) {
        return s && static_cast<size_t>(PyUnicode_GET_LENGTH(s)) == n && std::memcmp(PyUnicode_DATA(s), p, n) == 0;
    }
    static size_t set_of(const char* p, size_t n) {
        uint64_t h = n * 0x9E3779B97F4A7C15ULL;
        for (size_t at = 0; at < n; at += 8) {
            uint64_t word = 0;
            std::memcpy(&word, p + at, n - at < 8 ? n - at : 8);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
            h ^= h >> 31;
        }
        return static_cast<size_t>((h * 0x94D049BB133111EBULL) >> 52);
    }
    std::vector<PyObject*> slots_;
};

}  // namespace native
