// Monitoring and shutdown: pool_status never waits; close_all closes every permanent client.
#include "docstrings.hpp"
#include "errors.hpp"
#include "locks.hpp"
#include "manager.hpp"

namespace pool {
namespace {

// Permanent clients whose lock was held when the probe reached them. A free lock is taken and given
// back at once; it counts only if its release() answers truthy (a real lock answers None).
bool count_busy(const State& s, PyObject* entry, Py_ssize_t& busy) {
    // Example: three clients, one of whose locks is held, and two free ones whose release()
    // answers None, give busy += 1. The first error ends the count, and busy may by then hold a
    // partial total.
    vs::Ref clients = attr(entry, VS_ID("clients"));
    vs::Ref it = clients ? vs::Ref::steal(PyObject_GetIter(clients.get())) : nullptr;
    if (!it) return false;
    while (vs::Ref client = vs::Ref::steal(PyIter_Next(it.get()))) {
        vs::Ref lock = attr(client.get(), VS_ID("_lock"));
        if (!lock) return false;
        int taken = try_lock(s, lock.get());
        if (taken < 0) return false;
        if (!taken) {
            ++busy;
            continue;
        }
        vs::Ref released = unlock(s, lock.get());
        if (!released) return false;
        // None skips the truth test; any other result counts when it is truthy.
        int truthy = released.get() == Py_None ? 0 : PyObject_IsTrue(released.get());
        if (truthy < 0) return false;
        busy += truthy;
    }
    return !PyErr_Occurred();
}

// A missing pool does not raise. It answers a dict with one key, "error"; for db "sales" that is
// {"error": "Pool 'sales' not found"}.
PyObject* pool_status(vs::Function* f, vs::Args a) {
    const State* s = vs::state_of<State>(f);
    if (!s) return gone();
    PyObject *self = a[0], *db_name = a[1];
    if (!vs::expect_str(db_name, "db_name")) return nullptr;
    vs::Ref entry = pooled_entry(self, db_name);
    if (!entry) {
        // Only a nullptr with an exception set is a real failure of pooled_entry.
        if (PyErr_Occurred()) return nullptr;
        vs::Text text;
        if (!text.ascii("Pool '") || !text.str(db_name) || !text.ascii("' not found")) return nullptr;
        vs::Ref message = text.finish();
        if (!message) return nullptr;
        vs::Ref report = vs::Ref::steal(PyDict_New());
        if (!report || PyDict_SetItemString(report.get(), "error", message.get()) < 0) return nullptr;
        return report.release();
    }
    // The busy count and the three entry attributes are read one after another, with no lock held
    // across them, so they are separate readings.
    Py_ssize_t busy = 0;
    if (!count_busy(*s, entry.get(), busy)) return nullptr;
    vs::Ref size = attr(entry.get(), VS_ID("size"));
    vs::Ref max_overflow = size ? attr(entry.get(), VS_ID("max_overflow")) : nullptr;
    vs::Ref overflow = max_overflow ? attr(entry.get(), VS_ID("_overflow_count")) : nullptr;
    vs::Ref busy_count = overflow ? vs::Ref::steal(PyLong_FromSsize_t(busy)) : nullptr;
    vs::Ref report = busy_count ? vs::Ref::steal(PyDict_New()) : nullptr;
    if (!report) return nullptr;
    if (PyDict_SetItem(report.get(), VS_ID("db"), db_name) < 0 ||
        PyDict_SetItem(report.get(), VS_ID("permanent_size"), size.get()) < 0 ||
        PyDict_SetItem(report.get(), VS_ID("max_overflow"), max_overflow.get()) < 0 ||
        PyDict_SetItem(report.get(), VS_ID("overflow_active"), overflow.get()) < 0 ||
        PyDict_SetItem(report.get(), VS_ID("permanent_busy"), busy_count.get()) < 0)
        return nullptr;
    return report.release();
}

// Closes the permanent clients of each entry in turn. The first close that fails stops the loop,
// leaving the remaining clients open; _pools is left as it is.
PyObject* close_all(vs::Function*, vs::Args a) {
    vs::Ref pools = attr(a[0], VS_ID("_pools"));
    vs::Ref entries = pools ? call_method(pools.get(), VS_ID("values")) : nullptr;
    vs::Ref it = entries ? vs::Ref::steal(PyObject_GetIter(entries.get())) : nullptr;
    if (!it) return nullptr;
    while (vs::Ref entry = vs::Ref::steal(PyIter_Next(it.get()))) {
        vs::Ref clients = attr(entry.get(), VS_ID("clients"));
        vs::Ref inner = clients ? vs::Ref::steal(PyObject_GetIter(clients.get())) : nullptr;
        if (!inner) return nullptr;
        while (vs::Ref client = vs::Ref::steal(PyIter_Next(inner.get())))
            if (!call_method(client.get(), VS_ID("close"))) return nullptr;
        // Tells the end of the inner iteration apart from an error.
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// The result is a dict in either case: the report, or the one-key error dict.
const vs::Spec kPoolStatus{
    .name = "pool_status",
    .qualname = "ClickHousePoolManager.pool_status",
    .doc = kPoolStatusDoc,
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "dict",
    .impl = pool_status,
};

const vs::Spec kCloseAll{
    .name = "close_all",
    .qualname = "ClickHousePoolManager.close_all",
    .params = {{"self"}},
    .returns = "None",
    .impl = close_all,
};

}  // namespace pool
