// Holds the cyclic garbage collector off while a codec call builds or walks many container objects:
// none of them can form a cycle yet, and a collection every few hundred allocations would only walk
// the same young objects again and again.
#pragma once
#include <Python.h>

namespace native {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace native
