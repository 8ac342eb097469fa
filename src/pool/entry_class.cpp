// PoolEntry is a real data class: the standard `dataclass` applied to a class whose annotations,
// defaults and methods are those of the Python definition it stands for.
#include "entry.hpp"

#include "errors.hpp"

namespace pool {
namespace {

vs::Ref annotations() {
    static const std::pair<const char*, const char*> fields[] = {
        {"name", "str"},
        {"size", "int"},
        {"max_overflow", "int"},
        {"clients", "list[ClickHouseClient]"},
        {"config", "ClickHouseConfig"},
        {"_round_robin", "itertools.cycle"},
        {"_overflow_count", "int"},
        {"_overflow_lock", "threading.Lock"},
    };
    vs::Ref dict = vs::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, type] : fields) {
        vs::Ref text = vs::Ref::steal(PyUnicode_FromString(type));
        if (!text || PyDict_SetItemString(dict.get(), name, text.get()) < 0) return nullptr;
    }
    return dict;
}

// field(<keyword>=<value>, init=False) with the module's `field`, as the class body would call it:
// neither bookkeeping field is a constructor parameter.
vs::Ref bookkeeping_field(PyObject* module, const char* keyword, PyObject* value) {
    vs::Ref field = vs::lookup(module, VS_ID("field"));
    if (!field || !value) return nullptr;
    vs::Ref kwargs = vs::Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), keyword, value) < 0 ||
        PyDict_SetItemString(kwargs.get(), "init", Py_False) < 0)
        return nullptr;
    vs::Ref no_args = vs::Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return vs::Ref::steal(PyObject_Call(field.get(), no_args.get(), kwargs.get()));
}

vs::Ref lock_factory(PyObject* module) {
    vs::Ref threading = vs::lookup(module, VS_ID("threading"));
    return threading ? attr(threading.get(), VS_ID("Lock")) : nullptr;
}

}  // namespace

bool add_entry_class(PyObject* module) {
    vs::Ref ann = annotations();
    vs::Ref zero = vs::Ref::steal(PyLong_FromLong(0));
    vs::Ref count_default = bookkeeping_field(module, "default", zero.get());
    vs::Ref lock_default = count_default ? bookkeeping_field(module, "default_factory", lock_factory(module).get()) : nullptr;
    if (!ann || !lock_default) return false;
    vs::Ref free_client = vs::make_function(module, kFreeClient);
    vs::Ref next_client = vs::make_function(module, kNextClient);
    vs::Ref acquire = vs::make_function(module, kEntryAcquire);
    if (!free_client || !next_client || !acquire) return false;
    vs::Ref plain = vs::make_class(module, "PoolEntry",
                                   {{"__annotations__", ann.get()},
                                    {"_overflow_count", count_default.get()},
                                    {"_overflow_lock", lock_default.get()},
                                    {"_free_client", free_client.get()},
                                    {"next_client", next_client.get()},
                                    {"acquire", acquire.get()}});
    if (!plain) return false;
    vs::Ref dataclass = vs::lookup(module, VS_ID("dataclass"));
    if (!dataclass) return false;
    vs::Ref cls = call(dataclass.get(), plain.get());
    if (!cls || PyModule_AddObjectRef(module, "PoolEntry", cls.get()) < 0) return false;
    // Each module object's own class takes the direct path; a class rebuilt by executing the module
    // again (importlib.reload) replaces the one before.
    State* s = state_of(module);
    Py_XSETREF(s->entry_class, cls.release());
    Py_XSETREF(s->own_free_client, free_client.release());
    Py_XSETREF(s->own_acquire, acquire.release());
    s->checked_entry_version = 0;
    return true;
}

namespace {
// No replacement of the class's `name` on the instance itself.
int not_shadowed(PyObject* entry, PyObject* name) {
    vs::Ref dict = vs::Ref::steal(PyObject_GenericGetDict(entry, nullptr));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 1;
    }
    if (PyDict_GetItemWithError(dict.get(), name)) return 0;
    return PyErr_Occurred() ? -1 : 1;
}
}  // namespace

int uses_own_free_client(const State& s, PyObject* entry) {
    PyTypeObject* type = Py_TYPE(entry);
    if (reinterpret_cast<PyObject*>(type) != s.entry_class) return 0;
    if (vs::compat::type_lookup(type, VS_ID("_free_client")) != s.own_free_client) return 0;
    return not_shadowed(entry, VS_ID("_free_client"));
}

int is_plain_entry(State& s, PyObject* entry) {
    PyTypeObject* type = Py_TYPE(entry);
    if (reinterpret_cast<PyObject*>(type) != s.entry_class) return 0;
    // The class's own answer holds until the class changes, which gives it a new version tag.
    const unsigned int version = vs::compat::type_version(type);
    if (!version || version != s.checked_entry_version) {
        if (vs::compat::type_lookup(type, VS_ID("acquire")) != s.own_acquire ||
            vs::compat::type_lookup(type, VS_ID("_free_client")) != s.own_free_client)
            return 0;
        s.checked_entry_version = version;
    }
    int plain = not_shadowed(entry, VS_ID("acquire"));
    return plain > 0 ? not_shadowed(entry, VS_ID("_free_client")) : plain;
}

}  // namespace pool
