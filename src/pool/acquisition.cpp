// Borrowing a client for one database: the two contexts (acquire, acquire_async), the two direct
// getters, and the on-demand policy for databases without a pool.
#include "borrow.hpp"
#include "docstrings.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "manager.hpp"

namespace pool {

// Finds db_name in manager._pools. Null without an exception means no entry; null with one means
// the lookup failed, so callers check PyErr_Occurred afterwards. An exact dict is read directly;
// any other container gets a membership test, then item access.
vs::Ref pooled_entry(PyObject* manager, PyObject* db_name) {
    vs::Ref pools = attr(manager, VS_ID("_pools"));
    if (!pools) return nullptr;
    if (PyDict_CheckExact(pools.get())) return vs::Ref::borrow(PyDict_GetItemWithError(pools.get(), db_name));
    int found = PySequence_Contains(pools.get(), db_name);
    if (found <= 0) return nullptr;
    return vs::Ref::steal(PyObject_GetItem(pools.get(), db_name));
}

// Raises KeyError with head, name and tail; if building the message fails, that error is left set
// instead.
void key_error(const char* head, PyObject* db_name, const char* tail) {
    vs::Text text;
    if (!text.ascii(head) || !text.str(db_name) || !text.ascii(tail)) return;
    vs::Ref message = text.finish();
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
}

namespace {
// The truth of manager._allow_on_demand: 1, 0, or -1 with an exception set.
int on_demand_allowed(PyObject* manager) {
    vs::Ref allow = attr(manager, VS_ID("_allow_on_demand"));
    return allow ? PyObject_IsTrue(allow.get()) : -1;
}
}  // namespace

// Three routes: a plain pooled entry hands out directly; any other entry's acquire() context is
// entered as the inner context; with no entry and on-demand allowed, a ClickHouseClient is built
// from _build_db_config(db_name) and marked to be closed on leaving.
vs::Ref enter_manager(Borrow* b) {
    vs::Ref entry = pooled_entry(b->owner, b->db_name);
    if (entry) {
        int plain = is_plain_entry(*b->state, entry.get());
        if (plain < 0) return nullptr;
        // The entry's own context would do exactly this; running it here saves a second object.
        if (plain) return hand_out_from_entry(b, entry.get(), true);
        vs::Ref inner = call_method(entry.get(), VS_ID("acquire"));
        return inner ? enter_inner(b, inner.get()) : nullptr;
    }
    // No entry plus an exception means the pool lookup itself failed.
    if (PyErr_Occurred()) return nullptr;

    int allowed = on_demand_allowed(b->owner);
    if (allowed < 0) return nullptr;
    if (!allowed) {
        key_error("DB '", b->db_name, "' is not in db_pool_map and on-demand is disabled.");
        return nullptr;
    }
    vs::Ref config = call_method(b->owner, VS_ID("_build_db_config"), b->db_name);
    vs::Ref cls = config ? vs::lookup(b->module, VS_ID("ClickHouseClient")) : nullptr;
    vs::Ref client = cls ? call(cls.get(), config.get()) : nullptr;
    if (!client) return nullptr;
    // The Borrow keeps its own reference, released after the close on leaving, while the returned
    // Ref goes to the with statement.
    b->client = Py_NewRef(client.get());
    b->release = Release::CloseOnDemand;
    return client;
}

// Enters the manager's own acquire(db_name), looked up on the object, as the inner context and
// wraps its client in AsyncClickHouseClient; if the wrapper cannot be made, abandon_inner leaves
// the inner context with that error.
vs::Ref enter_manager_async(Borrow* b) {
    vs::Ref inner = call_method(b->owner, VS_ID("acquire"), b->db_name);
    if (!inner) return nullptr;
    vs::Ref client = enter_inner(b, inner.get());
    if (!client) return nullptr;
    vs::Ref cls = vs::lookup(b->module, VS_ID("AsyncClickHouseClient"));
    vs::Ref wrapper = cls ? call(cls.get(), client.get()) : nullptr;
    if (!wrapper) abandon_inner(b);
    return wrapper;
}

namespace {

PyObject* acquire(vs::Function* f, vs::Args a) {
    if (!vs::expect_str(a[1], "db_name")) return nullptr;
    // Only the argument is checked here; all pool work waits until the returned context is
    // entered.
    return new_borrow(Kind::Manager, f, a[0], a[1]).release();
}

PyObject* acquire_async(vs::Function* f, vs::Args a) {
    if (!vs::expect_str(a[1], "db_name")) return nullptr;
    return new_borrow(Kind::ManagerAsync, f, a[0], a[1]).release();
}

PyObject* get_client(vs::Function* f, vs::Args a) {
    PyObject *self = a[0], *db_name = a[1];
    if (!vs::expect_str(db_name, "db_name")) return nullptr;
    // A pooled database hands out entry.next_client(), with no context and no release step.
    if (vs::Ref entry = pooled_entry(self, db_name)) return call_method(entry.get(), VS_ID("next_client")).release();
    if (PyErr_Occurred()) return nullptr;

    vs::Ref config = call_method(self, VS_ID("_build_db_config"), db_name);
    if (!config) return nullptr;
    PyObject* probe_args[] = {self, db_name, config.get()};
    // The vectorcall takes self as receiver, making this self._can_connect(db_name, config);
    // reachability is tested before the on-demand policy.
    vs::Ref reachable = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("_can_connect"), probe_args, 3, nullptr));
    if (!reachable) return nullptr;
    int ok = PyObject_IsTrue(reachable.get());
    if (ok < 0) return nullptr;
    if (!ok) {
        key_error("Unknown db pool '", db_name, "' or connection failed.");
        return nullptr;
    }
    int allowed = on_demand_allowed(self);
    if (allowed < 0) return nullptr;
    if (!allowed) {
        key_error("DB '", db_name, "' is not in db_pool_map. On-demand clients are disabled.");
        return nullptr;
    }
    // The one-time client gets no release step, hence the warning that the caller must close it.
    if (!log(self, VS_ID("warning"), VS_ID("Returning one-time client for db '%s' (not pooled). Caller must close it."),
             {db_name}))
        return nullptr;
    vs::Ref cls = vs::lookup(f->module, VS_ID("ClickHouseClient"));
    return cls ? call(cls.get(), config.get()).release() : nullptr;
}

PyObject* get_tandem(vs::Function* f, vs::Args a) {
    PyObject *self = a[0], *db_name = a[1];
    if (!vs::expect_str(db_name, "db_name")) return nullptr;
    vs::Ref cls = vs::lookup(f->module, VS_ID("AsyncClickHouseClient"));
    // get_client is called through the instance, so an override is used; the AsyncClickHouseClient
    // lookup comes first, and if it fails get_client is never called.
    vs::Ref client = cls ? call_method(self, VS_ID("get_client"), db_name) : nullptr;
    return client ? call(cls.get(), client.get()).release() : nullptr;
}

}  // namespace

const vs::Spec kAcquire{
    .name = "acquire",
    .qualname = "ClickHousePoolManager.acquire",
    .doc = kAcquireDoc,
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "Iterator[ClickHouseClient]",
    .impl = acquire,
};

const vs::Spec kGetClient{
    .name = "get_client",
    .qualname = "ClickHousePoolManager.get_client",
    .doc = kGetClientDoc,
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "ClickHouseClient",
    .impl = get_client,
};

const vs::Spec kGetTandem{
    .name = "get_tandem",
    .qualname = "ClickHousePoolManager.get_tandem",
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "AsyncClickHouseClient",
    .impl = get_tandem,
};

const vs::Spec kAcquireAsync{
    .name = "acquire_async",
    .qualname = "ClickHousePoolManager.acquire_async",
    .doc = kAcquireAsyncDoc,
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "Iterator[AsyncClickHouseClient]",
    .impl = acquire_async,
};

}  // namespace pool
