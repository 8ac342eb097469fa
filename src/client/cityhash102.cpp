// CityHash128 v1.0.2, by Geoff Pike and Jyrki Alakuijala, reduced to what a compressed block's
// checksum needs. The arithmetic is CityHash's own, unchanged; only the names of its types differ.
//
// Copyright (c) 2011 Google, Inc.
//
// Permission is hereby granted, free of charge, to any person obtaining a copy
// of this software and associated documentation files (the "Software"), to deal
// in the Software without restriction, including without limitation the rights
// to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
// copies of the Software, and to permit persons to whom the Software is
// furnished to do so, subject to the following conditions:
//
// The above copyright notice and this permission notice shall be included in
// all copies or substantial portions of the Software.
//
// THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
// IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
// FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
// AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
// LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
// OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
// THE SOFTWARE.
#include "cityhash102.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace client::cityhash102 {
namespace {

static_assert(std::endian::native == std::endian::little, "the loads below read little-endian words as they are");

using Pair = std::pair<uint64_t, uint64_t>;

uint64_t fetch64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t fetch32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Some primes between 2^63 and 2^64.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }

// `shift` is never 0 here.
uint64_t rotate_by_at_least_1(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

uint64_t hash128_to_64(uint64_t low, uint64_t high) {
    constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (low ^ high) * kMul;
    a ^= (a >> 47);
    uint64_t b = (high ^ a) * kMul;
    b ^= (b >> 47);
    return b * kMul;
}

uint64_t hash_len16(uint64_t u, uint64_t v) { return hash128_to_64(u, v); }

uint64_t hash_len0to16(const char* s, size_t len) {
    if (len > 8) {
        const uint64_t a = fetch64(s);
        const uint64_t b = fetch64(s + len - 8);
        return hash_len16(a, rotate_by_at_least_1(b + len, static_cast<int>(len))) ^ b;
    }
    if (len >= 4) {
        const uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4));
    }
    if (len > 0) {
        const uint8_t a = static_cast<uint8_t>(s[0]);
        const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        const uint8_t c = static_cast<uint8_t>(s[len - 1]);
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return shift_mix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

Pair weak_hash_len32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
    a += w;
    b = rotate(b + a + z, 21);
    const uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

Pair weak_hash_len32_with_seeds(const char* s, uint64_t a, uint64_t b) {
    return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

// Inputs under 128 bytes.
Pair city_murmur(const char* s, size_t len, Pair seed) {
    uint64_t a = seed.first;
    uint64_t b = seed.second;
    uint64_t c = 0;
    uint64_t d = 0;
    long l = static_cast<long>(len) - 16;
    if (l <= 0) {
        a = shift_mix(a * k1) * k1;
        c = b * k1 + hash_len0to16(s, len);
        d = shift_mix(a + (len >= 8 ? fetch64(s) : c));
    } else {
        c = hash_len16(fetch64(s + len - 8) + k1, a);
        d = hash_len16(b + len, c + fetch64(s + len - 16));
        a += d;
        do {
            a ^= shift_mix(fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= shift_mix(fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            s += 16;
            l -= 16;
        } while (l > 0);
    }
    a = hash_len16(a, c);
    b = hash_len16(d, b);
    return {a ^ b, hash_len16(b, a)};
}

Pair city_hash128_with_seed(const char* s, size_t len, Pair seed) {
    if (len < 128) return city_murmur(s, len, seed);

    Pair v, w;
    uint64_t x = seed.first;
    uint64_t y = seed.second;
    uint64_t z = len * k1;
    v.first = rotate(y ^ k1, 49) * k1 + fetch64(s);
    v.second = rotate(v.first, 42) * k1 + fetch64(s + 8);
    w.first = rotate(y + z, 35) * k1 + x;
    w.second = rotate(x + fetch64(s + 88), 53) * k1;

    do {
        for (int half = 0; half < 2; ++half) {
            x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
            y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
            x ^= w.second;
            y ^= v.first;
            z = rotate(z ^ w.first, 33);
            v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
            w = weak_hash_len32_with_seeds(s + 32, z + w.second, y);
            std::swap(z, x);
            s += 64;
        }
        len -= 128;
    } while (len >= 128);
    y += rotate(w.first, 37) * k0 + z;
    x += rotate(v.first + z, 49) * k0;
    // The last 0 to 127 bytes, up to four 32-byte chunks taken from the end of the input.
    for (size_t tail_done = 0; tail_done < len;) {
        tail_done += 32;
        y = rotate(y - x, 42) * k0 + v.second;
        w.first += fetch64(s + len - tail_done + 16);
        x = rotate(x, 49) * k0 + w.first;
        w.first += v.first;
        v = weak_hash_len32_with_seeds(s + len - tail_done, v.first, v.second);
    }
    x = hash_len16(x, v.first);
    y = hash_len16(y, w.first);
    return {hash_len16(x + v.second, w.second) + y, hash_len16(x + w.second, y + v.second)};
}

}  // namespace

Hash128 city_hash128(const char* s, size_t len) {
    Pair h;
    if (len >= 16) {
        h = city_hash128_with_seed(s + 16, len - 16, {fetch64(s) ^ k3, fetch64(s + 8)});
    } else if (len >= 8) {
        h = city_hash128_with_seed(nullptr, 0, {fetch64(s) ^ (len * k0), fetch64(s + len - 8) ^ k1});
    } else {
        h = city_hash128_with_seed(s, len, {k0, k1});
    }
    return {h.first, h.second};
}

}  // namespace client::cityhash102
