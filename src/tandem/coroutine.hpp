// Coroutine objects implemented in C++. Each one stands for a coroutine function whose body awaits
// exactly one thing:
//
//     async def f(...):
//         awaitable = <start>          # synchronous prologue
//         value = await awaitable      # delegated exactly as `await` delegates
//         return <finish>(value)
//
// The object is its own awaitable iterator (`__await__` returns it), offers send/throw/close and
// `__next__`, the am_send slot that asyncio's C Task drives through PyIter_Send, and passes
// asyncio.iscoroutine through collections.abc.Coroutine's subclass hook.
#pragma once
#include <support.hpp>

#include <initializer_list>

namespace tandem {

struct Coroutine;

struct Body {
    // Runs when the coroutine is first resumed: the object to await, as a new reference, or nullptr
    // with an exception set.
    PyObject* (*start)(Coroutine* coro);
    // The coroutine's return value made from the awaited value (borrowed): a new reference, or
    // nullptr with an exception set.
    PyObject* (*finish)(Coroutine* coro, PyObject* value);
};

inline constexpr int kMaxLocals = 4;

struct Coroutine {
    PyObject_HEAD
    const Body* body;
    const void* detail;            // constant data the body reads (e.g. which client method)
    PyObject* function;            // the vs::Function that made the coroutine: names and module
    PyObject* locals[kMaxLocals];  // the bound arguments, released as soon as the coroutine ends
    PyObject* awaiting;            // iterator of the awaited object while suspended on it
    unsigned char state;
    PyObject* weakrefs;
};

// A coroutine holding new references to `locals` (at most kMaxLocals); nullptr with an exception set
// on failure.
PyObject* make_coroutine(const Body* body, const void* detail, vs::Function* function,
                         std::initializer_list<PyObject*> locals);

// The module namespace of the coroutine function, where bodies look names up at each run.
inline PyObject* module_of(const Coroutine* coro) { return reinterpret_cast<vs::Function*>(coro->function)->module; }

// Makes the type for the module's state; false with an exception set.
bool ready_coroutine_type(PyObject* module);

}  // namespace tandem
