/*
 * Starts one embedded interpreter for the fuzz run, with its allocator put on malloc during
 * pre-initialization, then runs the target's own setup. The checks abort, so libFuzzer counts a
 * broken rule as a crash.
 */
#include "python_host.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
}

// Aborts on either mismatch, success with an exception set or failure without one, and clears the
// indicator so that the next call starts clean.
void check_outcome(bool ok, const char* what) {
    const bool raised = PyErr_Occurred() != nullptr;
    if (ok && raised) fail(what);
    if (!ok && !raised) fail(what);
    PyErr_Clear();
}

}  // namespace fuzz

namespace {

void check_status(PyStatus status) {
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    check_status(Py_PreInitialize(&pre));
    PyConfig config;
    // Isolated: no environment variables, no site-packages, no signal handlers of its own (libFuzzer
    // has them).
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    check_status(PyConfig_SetBytesString(&config, &config.home, VESTRY_PYTHON_HOME));
    check_status(Py_InitializeFromConfig(&config));
    PyConfig_Clear(&config);
    // Runs only once the interpreter is up, because each target's setup runs Python code.
    if (!fuzz_target_ready()) fuzz::fail("setting up the target");
    return 0;
}
