// The two ways the pool touches locks: the non-blocking probe of a client's `_lock`, and an entry's
// `_overflow_lock` used as a `with` block. Both work with any object that has the lock methods; a
// real _thread.lock takes a shorter path with the same effect.
#pragma once
#include "state.hpp"

#include <support.hpp>

namespace pool {

// Remembers the host's lock type in the module's state; called once at module load.
bool init_lock_type(State& s);

// lock.acquire(blocking=False): 1 when taken, 0 when held elsewhere, -1 with an exception set.
int try_lock(const State& s, PyObject* lock);
// lock.release(), its result (nullptr with an exception set).
vs::Ref unlock(const State& s, PyObject* lock);

// type(obj).name bound to obj, as the interpreter looks special methods up; nullptr without an
// exception when the type has no such member.
vs::Ref special_method(PyObject* obj, PyObject* name);

// The bound __enter__ and __exit__ of a context manager, looked up as the `with` statement does,
// with its errors for an object that is not one.
bool context_protocol(PyObject* cm, vs::Ref& enter, vs::Ref& exit);

// `with lock:` around a short block. enter() takes the lock; leave() releases it after a block that
// succeeded; fail() releases it after a block that raised, keeping that exception (or the one the
// release raised, chained to it).
class LockBlock {
public:
    explicit LockBlock(const State& s) : state_(s) {}
    bool enter(PyObject* lock);
    bool leave();
    void fail();

private:
    const State& state_;
    vs::Ref lock_;
    vs::Ref exit_;  // bound __exit__ of a lock that is not a _thread.lock
};

}  // namespace pool
