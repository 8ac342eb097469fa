/*
 * Builds the AsyncClickHouseClient class, whose methods wrap a client's synchronous methods. Each
 * method checks its arguments and then makes a coroutine from kBody, its static Method record and
 * the call's arguments. The start half logs the record's message at DEBUG and hands the client's
 * bound method and the arguments to the module's _to_thread; the finish half keeps, checks or
 * drops a value according to the record's Result. The interned strings of the records are shared
 * by every module object and must exist before start runs, so make_adapter_class interns them
 * before it makes any method.
 */
#include "adapter.hpp"

#include "coroutine.hpp"
#include "marker.hpp"

namespace tandem {
namespace {

using vs::Ref;

// What a method does with the value the client returned.
enum class Result { kAny, kListOrNone, kDictOrNone, kDropped };

// One record per method, reached through the coroutine's detail pointer.
struct Method {
    const char* name;     // the wrapped client's method of the same name
    const char* message;  // the DEBUG text, logged alone
    Result result;
    int nargs;            // arguments after self, all passed on to the client
    PyObject* name_id;    // interned at class creation
    PyObject* message_id;
};

// Ids start as nullptr and are filled in by intern_texts.
Method execute_method = {"execute", "Async execute request", Result::kAny, 2, nullptr, nullptr};
Method query_method = {"query", "Async query request", Result::kListOrNone, 2, nullptr, nullptr};
Method fetch_one_method = {"fetch_one", "Async fetch_one request", Result::kDictOrNone, 2, nullptr, nullptr};
Method fetch_all_method = {"fetch_all", "Async fetch_all request", Result::kListOrNone, 2, nullptr, nullptr};
// insert forwards table, rows and columns; close forwards nothing.
Method insert_method = {"insert", "Async insert request", Result::kDropped, 3, nullptr, nullptr};
Method close_method = {"close", "Async close request", Result::kDropped, 0, nullptr, nullptr};

// self._logger.debug(message); return _to_thread(self._client.<name>, *arguments)
PyObject* start(Coroutine* c) {
    // detail carries the record address that the call function passed to make_coroutine.
    const Method& m = *static_cast<const Method*>(c->detail);
    // locals[0] is self, and the entries after it are the arguments in the order the call function
    // listed them.
    PyObject* self = c->locals[0];
    // _logger and _client are the attributes set by __init__.
    Ref logger = Ref::steal(PyObject_GetAttr(self, VS_ID("_logger")));
    if (!logger) return nullptr;
    Ref logged = Ref::steal(PyObject_CallMethodOneArg(logger.get(), VS_ID("debug"), m.message_id));
    if (!logged) return nullptr;
    // _to_thread is looked up on each call, so a replaced module attribute takes effect.
    Ref to_thread = vs::lookup(module_of(c), VS_ID("_to_thread"));
    if (!to_thread) return nullptr;
    Ref client = Ref::steal(PyObject_GetAttr(self, VS_ID("_client")));
    if (!client) return nullptr;
    Ref bound = Ref::steal(PyObject_GetAttr(client.get(), m.name_id));
    if (!bound) return nullptr;
    // Room for the bound method plus up to three arguments, insert's count; for a statement method
    // the vector is [bound, sql, params] with 3 as the count.
    PyObject* argv[1 + 3] = {bound.get()};
    for (int i = 0; i < m.nargs; ++i) argv[1 + i] = c->locals[1 + i];
    return PyObject_Vectorcall(to_thread.get(), argv, 1 + m.nargs, nullptr);
}

PyObject* expect_result(PyObject* value, bool ok, const char* expected) {
    // None is accepted for any Result; otherwise only the exact type passes, so a tuple produces
    // "Expected list, got tuple".
    if (ok || value == Py_None) return Py_NewRef(value);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, vs::type_name(value));
    return nullptr;
}

PyObject* finish(Coroutine* c, PyObject* value) {
    // kDropped leaves the switch and yields None whatever the client returned.
    switch (static_cast<const Method*>(c->detail)->result) {
        case Result::kAny:
            return Py_NewRef(value);
        case Result::kListOrNone:
            return expect_result(value, PyList_CheckExact(value), "list");
        case Result::kDictOrNone:
            return expect_result(value, PyDict_CheckExact(value), "dict");
        case Result::kDropped:
            break;
    }
    Py_RETURN_NONE;
}

const Body kBody = {start, finish};

// ---- the methods: check the arguments, then hand back the coroutine --------------------------------

template <Method& M>
PyObject* statement_call(vs::Function* function, vs::Args a) {
    // a[0] is self, a[1] sql and a[2] params (None when left out); a bad argument raises when the
    // method is called, before any coroutine exists.
    if (!vs::expect_str(a[1], "sql") || !vs::expect_dict_or_none(a[2], "params")) return nullptr;
    return make_coroutine(&kBody, &M, function, {a[0], a[1], a[2]});
}

PyObject* insert_call(vs::Function* function, vs::Args a) {
    // rows and columns are forwarded unchecked; columns defaults to None.
    if (!vs::expect_str(a[1], "table")) return nullptr;
    return make_coroutine(&kBody, &insert_method, function, {a[0], a[1], a[2], a[3]});
}

PyObject* close_call(vs::Function* function, vs::Args a) {
    return make_coroutine(&kBody, &close_method, function, {a[0]});
}

// self._client = client; self._logger = logging.getLogger(client.config.log_name)
PyObject* init(vs::Function* function, vs::Args a) {
    // __init__ runs directly and is not a coroutine.
    PyObject *self = a[0], *client = a[1];
    if (PyObject_SetAttr(self, VS_ID("_client"), client) < 0) return nullptr;
    Ref config = Ref::steal(PyObject_GetAttr(client, VS_ID("config")));
    if (!config) return nullptr;
    Ref log_name = Ref::steal(PyObject_GetAttr(config.get(), VS_ID("log_name")));
    if (!log_name) return nullptr;
    // logging is read from the module namespace at each call.
    Ref logging = vs::lookup(function->module, VS_ID("logging"));
    if (!logging) return nullptr;
    Ref logger = Ref::steal(PyObject_CallMethodOneArg(logging.get(), VS_ID("getLogger"), log_name.get()));
    if (!logger || PyObject_SetAttr(self, VS_ID("_logger"), logger.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr const char* kParamsAnnotation = "Optional[Dict[str, Any]]";

const vs::Spec kInit = {
    .name = "__init__",
    .qualname = "AsyncClickHouseClient.__init__",
    .params = {{"self"}, {"client", "ClickHouseClient"}},
    .impl = init,
};

// The four statement methods share the parameter list (self, sql, params) and differ only in name,
// return annotation and implementation.
vs::Spec statement_spec(const char* name, const char* qualname, const char* returns, vs::Impl impl) {
    return {
        .name = name,
        .qualname = qualname,
        .params = {{"self"}, {"sql", "str"}, {"params", kParamsAnnotation}},
        .returns = returns,
        .impl = impl,
    };
}

const vs::Spec kExecute =
    statement_spec("execute", "AsyncClickHouseClient.execute", "Any", statement_call<execute_method>);
const vs::Spec kQuery =
    statement_spec("query", "AsyncClickHouseClient.query", "List[Dict[str, Any]]", statement_call<query_method>);
const vs::Spec kFetchOne = statement_spec("fetch_one", "AsyncClickHouseClient.fetch_one", "Optional[Dict[str, Any]]",
                                          statement_call<fetch_one_method>);
const vs::Spec kFetchAll = statement_spec("fetch_all", "AsyncClickHouseClient.fetch_all", "List[Dict[str, Any]]",
                                          statement_call<fetch_all_method>);

const vs::Spec kInsert = {
    .name = "insert",
    .qualname = "AsyncClickHouseClient.insert",
    .params = {{"self"}, {"table", "str"}, {"rows", "Sequence[Sequence[Any]]"}, {"columns", "Optional[Sequence[str]]"}},
    .returns = "None",
    .impl = insert_call,
};

const vs::Spec kClose = {
    .name = "close",
    .qualname = "AsyncClickHouseClient.close",
    .params = {{"self"}},
    .returns = "None",
    .impl = close_call,
};

// Ids already set are skipped, so a later module creation reuses them, and a retry after a failure
// carries on where it stopped.
bool intern_texts() {
    for (Method* m : {&execute_method, &query_method, &fetch_one_method, &fetch_all_method, &insert_method,
                      &close_method}) {
        if (!m->name_id && !(m->name_id = PyUnicode_InternFromString(m->name))) return false;
        if (!m->message_id && !(m->message_id = PyUnicode_InternFromString(m->message))) return false;
    }
    return true;
}

}  // namespace

vs::Ref make_adapter_class(PyObject* module) {
    if (!intern_texts()) return nullptr;
    // (None,) defaults the last ordinary parameter: params for the statement methods and columns
    // for insert; __init__ and close get no defaults.
    Ref none_default = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!none_default) return nullptr;
    PyObject* d = none_default.get();
    Ref init = vs::make_function(module, kInit);
    Ref execute = vs::make_function(module, kExecute, d);
    Ref query = vs::make_function(module, kQuery, d);
    Ref fetch_one = vs::make_function(module, kFetchOne, d);
    Ref fetch_all = vs::make_function(module, kFetchAll, d);
    Ref insert = vs::make_function(module, kInsert, d);
    Ref close = vs::make_function(module, kClose);
    // All seven are made before any is checked; the Refs release whichever were created.
    if (!init || !execute || !query || !fetch_one || !fetch_all || !insert || !close) return nullptr;
    // __init__ is left unmarked because it returns no coroutine.
    for (PyObject* method : {execute.get(), query.get(), fetch_one.get(), fetch_all.get(), insert.get(), close.get()})
        if (!mark_coroutine_function(method)) return nullptr;
    // Members go into the class namespace in this order, after __module__ and __qualname__.
    return vs::make_class(module, "AsyncClickHouseClient",
                          {{"__init__", init.get()},
                           {"execute", execute.get()},
                           {"query", query.get()},
                           {"fetch_one", fetch_one.get()},
                           {"fetch_all", fetch_all.get()},
                           {"insert", insert.get()},
                           {"close", close.get()}});
}

}  // namespace tandem
