// The hand-out of PoolEntry: an idle permanent client, else a temporary overflow client while a slot
// is free, else the next permanent client in round-robin order.
#include "entry.hpp"

#include "borrow.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "locks.hpp"

namespace pool {

vs::Ref next_of(PyObject* iterator) {
    iternextfunc next = Py_TYPE(iterator)->tp_iternext;
    if (!PyIter_Check(iterator) || !next) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", vs::type_name(iterator));
        return nullptr;
    }
    vs::Ref item = vs::Ref::steal(next(iterator));
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

// The first client whose lock could be taken without waiting; the lock is given back at once (only
// a probe: the client's own operations take it when they run). None when every client is busy.
vs::Ref find_idle_client(const State& s, PyObject* entry) {
    vs::Ref clients = attr(entry, VS_ID("clients"));
    if (!clients) return nullptr;
    auto probe = [&s](vs::Ref& client) -> int {
        vs::Ref lock = attr(client.get(), VS_ID("_lock"));
        if (!lock) return -1;
        int taken = try_lock(s, lock.get());
        if (taken <= 0) return taken;
        return unlock(s, lock.get()) ? 1 : -1;
    };
    if (PyList_CheckExact(clients.get())) {
        // What the list iterator would do, without making one: the size is read afresh each step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clients.get()); ++i) {
            vs::Ref client = vs::Ref::borrow(PyList_GET_ITEM(clients.get(), i));
            int idle = probe(client);
            if (idle < 0) return nullptr;
            if (idle) return client;
        }
        return vs::Ref::borrow(Py_None);
    }
    vs::Ref it = vs::Ref::steal(PyObject_GetIter(clients.get()));
    if (!it) return nullptr;
    while (vs::Ref client = vs::Ref::steal(PyIter_Next(it.get()))) {
        int idle = probe(client);
        if (idle < 0) return nullptr;
        if (idle) return client;
    }
    if (PyErr_Occurred()) return nullptr;
    return vs::Ref::borrow(Py_None);
}

namespace {

PyObject* one() {
    // Kept in a static, like VS_ID: the int 1 is immutable and the same for every module object.
    static PyObject* const value = PyLong_FromLong(1);
    return value;
}

PyObject* free_client(vs::Function* f, vs::Args a) {
    const State* s = vs::state_of<State>(f);
    return s ? find_idle_client(*s, a[0]).release() : gone();
}

PyObject* next_client(vs::Function*, vs::Args a) {
    vs::Ref cycle = attr(a[0], VS_ID("_round_robin"));
    if (!cycle) return nullptr;
    return next_of(cycle.get()).release();
}

PyObject* entry_acquire(vs::Function* f, vs::Args a) {
    return new_borrow(Kind::Entry, f, a[0], nullptr).release();
}

// _overflow_count -= 1 under _overflow_lock.
bool return_slot(const State& s, PyObject* entry) {
    vs::Ref lock = attr(entry, VS_ID("_overflow_lock"));
    if (!lock) return false;
    LockBlock block(s);
    if (!block.enter(lock.get())) return false;
    vs::Ref count = attr(entry, VS_ID("_overflow_count"));
    vs::Ref lowered = count ? vs::Ref::steal(PyNumber_Subtract(count.get(), one())) : nullptr;
    if (!lowered || PyObject_SetAttr(entry, VS_ID("_overflow_count"), lowered.get()) < 0) {
        block.fail();
        return false;
    }
    return block.leave();
}

// Under _overflow_lock: takes a slot if _overflow_count < max_overflow. 1 taken, 0 none free, -1 error.
int reserve_slot(const State& s, PyObject* entry) {
    vs::Ref lock = attr(entry, VS_ID("_overflow_lock"));
    if (!lock) return -1;
    LockBlock block(s);
    if (!block.enter(lock.get())) return -1;
    int can_overflow = -1;
    if (vs::Ref count = attr(entry, VS_ID("_overflow_count"))) {
        if (vs::Ref limit = attr(entry, VS_ID("max_overflow"))) {
            can_overflow = PyObject_RichCompareBool(count.get(), limit.get(), Py_LT);
            if (can_overflow > 0) {
                vs::Ref raised = vs::Ref::steal(PyNumber_Add(count.get(), one()));
                if (!raised || PyObject_SetAttr(entry, VS_ID("_overflow_count"), raised.get()) < 0) can_overflow = -1;
            }
        }
    }
    if (can_overflow < 0) {
        block.fail();
        return -1;
    }
    return block.leave() ? can_overflow : -1;
}

vs::Ref new_overflow_client(PyObject* module, PyObject* entry) {
    vs::Ref cls = vs::lookup(module, VS_ID("ClickHouseClient"));
    if (!cls) return nullptr;
    vs::Ref config = attr(entry, VS_ID("config"));
    if (!config) return nullptr;
    return call(cls.get(), config.get());
}

}  // namespace

vs::Ref hand_out_from_entry(Borrow* b, PyObject* entry, bool plain_entry) {
    const State& s = *b->state;
    int own = plain_entry ? 1 : uses_own_free_client(s, entry);
    if (own < 0) return nullptr;
    vs::Ref idle = own ? find_idle_client(s, entry) : call_method(entry, VS_ID("_free_client"));
    if (!idle) return nullptr;
    if (idle.get() != Py_None) return lend(b, std::move(idle));

    int can_overflow = reserve_slot(s, entry);
    if (can_overflow < 0) return nullptr;
    if (can_overflow) {
        vs::Ref client = new_overflow_client(b->module, entry);
        if (!client) {
            // The slot was taken for this client; without it the count would stay high for good.
            Pending error;
            Handling handling(error.value());
            if (return_slot(s, entry)) error.restore();
            return nullptr;
        }
        b->client = Py_NewRef(client.get());
        b->entry = Py_NewRef(entry);
        b->release = Release::CloseOverflow;
        return client;
    }
    vs::Ref cycle = attr(entry, VS_ID("_round_robin"));
    if (!cycle) return nullptr;
    vs::Ref shared = next_of(cycle.get());
    return shared ? lend(b, std::move(shared)) : nullptr;
}

bool give_back_overflow(const State& s, PyObject* entry, PyObject* client) {
    if (call_method(client, VS_ID("close"))) return return_slot(s, entry);
    // The slot is given back even when the close fails; the close error still propagates.
    Pending error;
    Handling handling(error.value());
    if (return_slot(s, entry)) error.restore();
    return false;
}

const vs::Spec kFreeClient{
    .name = "_free_client",
    .qualname = "PoolEntry._free_client",
    .doc = kFreeClientDoc,
    .params = {{"self"}},
    .returns = "Optional[ClickHouseClient]",
    .impl = free_client,
};

const vs::Spec kNextClient{
    .name = "next_client",
    .qualname = "PoolEntry.next_client",
    .doc = kNextClientDoc,
    .params = {{"self"}},
    .returns = "ClickHouseClient",
    .impl = next_client,
};

const vs::Spec kEntryAcquire{
    .name = "acquire",
    .qualname = "PoolEntry.acquire",
    .doc = kEntryAcquireDoc,
    .params = {{"self"}},
    .returns = "Iterator[ClickHouseClient]",
    .impl = entry_acquire,
};

}  // namespace pool
