// What every fuzz target shares: an embedded interpreter (started once, with its allocator on malloc so
// that ASan sees object memory) and the check that a result and the error indicator agree.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

// Defined by each target: imports what it needs once the interpreter runs; false with an exception set.
bool fuzz_target_ready();

namespace fuzz {

// Every function under test returns false exactly when it leaves an exception set. Aborts (a crash for
// libFuzzer, with the input saved) when `ok` and the error indicator disagree; clears the exception.
void check_outcome(bool ok, const char* what);

// Aborts with `what` and the current exception (if any) printed.
[[noreturn]] void fail(const char* what);

// Reads the fuzz input front to back; past its end every read gives zeros.
struct Input {
    const uint8_t* p;
    const uint8_t* end;
    bool empty() const { return p >= end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    // `want` bytes, or as many as are left; `got` says how many.
    const char* take(size_t want, size_t& got) {
        got = want < static_cast<size_t>(end - p) ? want : static_cast<size_t>(end - p);
        const char* at = reinterpret_cast<const char*>(p);
        p += got;
        return at;
    }
};

}  // namespace fuzz
