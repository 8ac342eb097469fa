/*
 * Defines _to_thread(func, *args, **kwargs). Each call returns a coroutine holding the three
 * arguments in kFunc, kArgs, kKwargs order. When first resumed, the coroutine wraps them in a
 * worker call, submits it to the running loop's default executor, awaits the resulting future and
 * returns that future's result unchanged.
 */
#include "to_thread.hpp"

#include "coroutine.hpp"
#include "worker_call.hpp"

namespace tandem {
namespace {

using vs::Ref;

enum Local { kFunc, kArgs, kKwargs };

// loop = asyncio.get_running_loop(); return loop.run_in_executor(None, <call>)
PyObject* start(Coroutine* c) {
    // asyncio is looked up in the module namespace on each run. Outside a running event loop,
    // get_running_loop raises, and that error ends the coroutine.
    Ref asyncio = vs::lookup(module_of(c), VS_ID("asyncio"));
    if (!asyncio) return nullptr;
    Ref get_running_loop = Ref::steal(PyObject_GetAttr(asyncio.get(), VS_ID("get_running_loop")));
    if (!get_running_loop) return nullptr;
    Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop.get()));
    if (!loop) return nullptr;
    // Submitted as it is: the worker thread runs it without a copy of the caller's context.
    Ref call = Ref::steal(make_worker_call(module_of(c), c->locals[kFunc], c->locals[kArgs], c->locals[kKwargs]));
    if (!call) return nullptr;
    PyObject* argv[] = {loop.get(), Py_None, call.get()};
    return PyObject_VectorcallMethod(VS_ID("run_in_executor"), argv, 3, nullptr);
}

// The executor's result becomes the coroutine's return value as it is, with only a new reference
// taken.
PyObject* finish(Coroutine*, PyObject* value) { return Py_NewRef(value); }

const Body kBody = {start, finish};

PyObject* call(vs::Function* function, vs::Args a) {
    return make_coroutine(&kBody, nullptr, function, {a[kFunc], a[kArgs], a[kKwargs]});
}

}  // namespace

const vs::Spec kToThread = {
    .name = "_to_thread",
    .params = {{"func"}},
    .varargs = "args",
    .varkw = "kwargs",
    .impl = call,
};

}  // namespace tandem
