// Building the manager: per-database settings (credentials possibly from the environment), the
// "SELECT 1" probe, and one PoolEntry of permanent clients per reachable database.
#include "errors.hpp"
#include "manager.hpp"

namespace pool {
namespace {

// Wraps PyObject_SetAttr as a bool, so that manager_init can chain its six assignments with || and
// stop at the first one that fails.
bool set(PyObject* self, PyObject* name, PyObject* value) { return PyObject_SetAttr(self, name, value) == 0; }

// The slots of a follow kManagerInit's parameter order: self, config, db_pool_map,
// allow_on_demand, max_overflow. Every argument is checked and converted before self is touched,
// so a bad argument leaves no attribute set.
PyObject* manager_init(vs::Function* f, vs::Args a) {
    PyObject *self = a[0], *config = a[1], *db_pool_map = a[2];
    if (!vs::expect_dict(db_pool_map, "db_pool_map")) return nullptr;
    vs::Ref max_overflow = vs::to_int(a[4], "max_overflow");
    if (!max_overflow) return nullptr;
    vs::Ref allow_on_demand = vs::to_bool(a[3]);
    if (!allow_on_demand) return nullptr;
    // Each step runs only when the one before it succeeded, so the single check on logger covers a
    // failure at any of the four, with that step's exception still set.
    vs::Ref logging = vs::lookup(f->module, VS_ID("logging"));
    vs::Ref get_logger = logging ? attr(logging.get(), VS_ID("getLogger")) : nullptr;
    vs::Ref log_name = get_logger ? attr(config, VS_ID("log_name")) : nullptr;
    vs::Ref logger = log_name ? call(get_logger.get(), log_name.get()) : nullptr;
    if (!logger) return nullptr;
    // _pools starts empty and only _build_pools fills it. All six attributes must be set before
    // that call, because build_pool and _build_db_config read _config, _max_overflow, _pools and
    // _logger.
    vs::Ref pools = vs::Ref::steal(PyDict_New());
    if (!pools) return nullptr;
    if (!set(self, VS_ID("_logger"), logger.get()) || !set(self, VS_ID("_config"), config) ||
        !set(self, VS_ID("_db_pool_map"), db_pool_map) ||
        !set(self, VS_ID("_allow_on_demand"), allow_on_demand.get()) ||
        !set(self, VS_ID("_max_overflow"), max_overflow.get()) || !set(self, VS_ID("_pools"), pools.get()))
        return nullptr;
    // Looked up by name on self, so a subclass's _build_pools runs in its place.
    if (!call_method(self, VS_ID("_build_pools"))) return nullptr;
    Py_RETURN_NONE;
}

// os.getenv(name) if it is set and not empty, else self._config.<fallback>.
vs::Ref credential(PyObject* module, PyObject* self, PyObject* upper, const char* suffix, PyObject* fallback) {
    vs::Text name;
    if (!name.str(upper) || !name.ascii(suffix)) return nullptr;
    vs::Ref var = name.finish();
    vs::Ref os = var ? vs::lookup(module, VS_ID("os")) : nullptr;
    vs::Ref value = os ? call_method(os.get(), VS_ID("getenv"), var.get()) : nullptr;
    if (!value) return nullptr;
    // getenv answers None for an unset variable, and None is falsy, so it falls back just as an
    // empty value does. An error from the truth test is passed on.
    int set_in_env = PyObject_IsTrue(value.get());
    if (set_in_env < 0) return nullptr;
    if (set_in_env) return value;
    // _config is read afresh on each call rather than kept.
    vs::Ref base = attr(self, VS_ID("_config"));
    return base ? attr(base.get(), fallback) : nullptr;
}

// Returns a new ClickHouseConfig for db_name that is called with keywords only. The fixed twelve
// settings come first, then whichever later settings the base has.
PyObject* build_db_config(vs::Function* f, vs::Args a) {
    PyObject *self = a[0], *db_name = a[1];
    if (!vs::expect_str(db_name, "db_name")) return nullptr;
    // Computed once and shared by the username and password lookups.
    vs::Ref upper = call_method(db_name, VS_ID("upper"));
    if (!upper) return nullptr;
    vs::Ref username = credential(f->module, self, upper.get(), "_USERNAME", VS_ID("username"));
    if (!username) return nullptr;
    vs::Ref password = credential(f->module, self, upper.get(), "_PASSWORD", VS_ID("password"));
    if (!password) return nullptr;

    vs::Ref cls = vs::lookup(f->module, VS_ID("ClickHouseConfig"));
    if (!cls) return nullptr;
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* const kwnames =
        Py_BuildValue("(ssssssssssss)", "host", "port", "database", "username", "password", "secure", "protocol",
                      "connect_timeout", "send_receive_timeout", "http_verify", "compression", "log_name");
    if (!kwnames) return nullptr;
    // Everything but the database and the credentials is the base settings' value, read afresh.
    PyObject* const from_base[] = {VS_ID("host"),          VS_ID("port"),
                                   nullptr,                nullptr,
                                   nullptr,                VS_ID("secure"),
                                   VS_ID("protocol"),      VS_ID("connect_timeout"),
                                   VS_ID("send_receive_timeout"), VS_ID("http_verify"),
                                   VS_ID("compression"),   VS_ID("log_name")};
    // The slot order must match kwnames. Slots 2, 3 and 4 take the database name and the
    // credentials, which is why from_base holds nullptr there; those entries are never read.
    vs::Ref values[12];
    for (int i = 0; i < 12; ++i) {
        if (i == 2) {
            values[i] = vs::Ref::borrow(db_name);
        } else if (i == 3) {
            values[i] = username;
        } else if (i == 4) {
            values[i] = password;
        } else {
            // _config is read again for each of the nine base settings.
            vs::Ref base = attr(self, VS_ID("_config"));
            values[i] = base ? attr(base.get(), from_base[i]) : nullptr;
            if (!values[i]) return nullptr;
        }
    }
    // The settings added after the first twelve (the response cap, the TLS files, the server settings) go
    // on when the base settings have them. A base without one (an older or stand-in settings object) gets
    // exactly the call it always got; only AttributeError says "not there", any other failure of the read
    // is the caller's to see.
    PyObject* const later_names[] = {VS_ID("max_response_bytes"), VS_ID("tls_ca_file"), VS_ID("tls_ca_path"),
                                     VS_ID("tls_cert_file"), VS_ID("tls_key_file"), VS_ID("settings")};
    constexpr int kLaterCount = sizeof later_names / sizeof later_names[0];
    // The later settings are all read from this one reference to _config.
    vs::Ref base = attr(self, VS_ID("_config"));
    if (!base) return nullptr;
    // The keyword names grow in step with the values. For example, a base that has only
    // max_response_bytes and settings gives 14 names, and count ends at 14, so kwnames and args
    // stay aligned.
    vs::Ref names = vs::Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (int i = 0; i < 12; ++i)
        if (PyList_Append(names.get(), PyTuple_GET_ITEM(kwnames, i)) < 0) return nullptr;
    vs::Ref later[kLaterCount];
    for (int i = 0; i < kLaterCount; ++i) {
        later[i] = attr(base.get(), later_names[i]);
        if (!later[i]) {
            // Only a missing attribute means "skip this setting"; any other error ends the call
            // with that error.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
        } else if (PyList_Append(names.get(), later_names[i]) < 0) {
            return nullptr;
        }
    }
    vs::Ref passed = vs::Ref::steal(PyList_AsTuple(names.get()));
    if (!passed) return nullptr;
    // Sized for the largest case, 18. Only the first count slots are filled, and count always
    // equals the length of passed.
    PyObject* args[12 + kLaterCount];
    int count = 0;
    for (int i = 0; i < 12; ++i) args[count++] = values[i].get();
    for (int i = 0; i < kLaterCount; ++i)
        if (later[i]) args[count++] = later[i].get();
    // nargsf is 0, so every value goes by keyword, paired with the names in passed. The new
    // reference is returned as it is.
    return PyObject_Vectorcall(cls.get(), args, 0, passed.get());
}

// The probe failed with the pending Exception-family error: log it and answer False.
PyObject* probe_failed(PyObject* self, PyObject* db_name) {
    Pending error;
    Handling handling(error.value());
    // db_name and the exception are passed as separate values for the logger to format. A failure
    // of the logging call itself ends the probe with nullptr rather than False.
    if (!log(self, VS_ID("error"), VS_ID("Failed to connect to ClickHouse db '%s': %s"), {db_name, error.value()}))
        return nullptr;
    Py_RETURN_FALSE;
}

// Answers True only when the client is built, runs "SELECT 1" and closes without error. An
// Exception-family error at any of those steps is logged and answers False; any other error, such
// as KeyboardInterrupt, is passed on.
PyObject* can_connect(vs::Function* f, vs::Args a) {
    PyObject *self = a[0], *db_name = a[1], *config = a[2];
    if (!vs::expect_str(db_name, "db_name")) return nullptr;
    vs::Ref cls = vs::lookup(f->module, VS_ID("ClickHouseClient"));
    vs::Ref client = cls ? call(cls.get(), config) : nullptr;
    if (!client) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        return probe_failed(self, db_name);
    }
    // The probe client is closed on this path too.
    if (!call_method(client.get(), VS_ID("execute"), VS_ID("SELECT 1"))) {
        // The probe client is closed on this path too; an error of that close says nothing new.
        Pending error;
        {
            Handling handling(error.value());
            // A close error in the Exception family is dropped, so the execute error is the one
            // that gets logged. Any other close error is returned in its place.
            if (!call_method(client.get(), VS_ID("close"))) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
                PyErr_Clear();
            }
        }
        // The execute error is classified before it is restored, since probe_failed needs it
        // pending.
        const bool ordinary = PyErr_GivenExceptionMatches(error.value(), PyExc_Exception);
        error.restore();
        if (!ordinary) return nullptr;
        return probe_failed(self, db_name);
    }
    // A failed close after a successful query still marks the database unreachable.
    if (!call_method(client.get(), VS_ID("close"))) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        return probe_failed(self, db_name);
    }
    Py_RETURN_TRUE;
}

// max(1, int(pool_size))
vs::Ref clamped_size(PyObject* pool_size) {
    vs::Ref size = vs::Ref::steal(PyNumber_Long(pool_size));
    if (!size) return nullptr;
    vs::Ref one = vs::Ref::steal(PyLong_FromLong(1));
    if (!one) return nullptr;
    int above = PyObject_RichCompareBool(size.get(), one.get(), Py_GT);
    if (above < 0) return nullptr;
    // A size equal to 1 returns the fresh 1, which has the same value.
    return above ? size : one;
}

// Builds the PoolEntry with keywords only. _round_robin is an itertools.cycle over the same
// clients list, so it yields the clients in order and then repeats. max_overflow comes from self,
// not from the caller.
vs::Ref new_entry(PyObject* module, PyObject* self, PyObject* db_name, PyObject* size, PyObject* clients,
                  PyObject* db_config) {
    vs::Ref entry_cls = vs::lookup(module, VS_ID("PoolEntry"));
    if (!entry_cls) return nullptr;
    vs::Ref max_overflow = attr(self, VS_ID("_max_overflow"));
    if (!max_overflow) return nullptr;
    vs::Ref itertools = vs::lookup(module, VS_ID("itertools"));
    vs::Ref cycle_cls = itertools ? attr(itertools.get(), VS_ID("cycle")) : nullptr;
    vs::Ref cycle = cycle_cls ? call(cycle_cls.get(), clients) : nullptr;
    if (!cycle) return nullptr;
    // Kept in a static, like VS_ID: a tuple of str is immutable and the same for every module object.
    static PyObject* const kwnames =
        Py_BuildValue("(ssssss)", "name", "size", "max_overflow", "clients", "config", "_round_robin");
    if (!kwnames) return nullptr;
    PyObject* args[] = {db_name, size, max_overflow.get(), clients, db_config, cycle.get()};
    // Positional count 0: all six values are keywords, in kwnames order.
    return vs::Ref::steal(PyObject_Vectorcall(entry_cls.get(), args, 0, kwnames));
}

// One database of _build_pools; false with an exception set on error.
bool build_pool(PyObject* module, PyObject* self, PyObject* db_name, PyObject* pool_size) {
    vs::Ref size = clamped_size(pool_size);
    if (!size) return false;
    vs::Ref db_config = call_method(self, VS_ID("_build_db_config"), db_name);
    if (!db_config) return false;
    PyObject* probe_args[] = {self, db_name, db_config.get()};
    // Called as a method with self first, so an override of _can_connect is used.
    vs::Ref reachable = vs::Ref::steal(PyObject_VectorcallMethod(VS_ID("_can_connect"), probe_args, 3, nullptr));
    if (!reachable) return false;
    int ok = PyObject_IsTrue(reachable.get());
    if (ok < 0) return false;
    if (!ok) return log(self, VS_ID("warning"), VS_ID("Skipping db '%s' due to failed connection check"), {db_name});

    // count is at least 1 after the clamp. A size too large for Py_ssize_t gives -1 with
    // OverflowError, which is caught here.
    Py_ssize_t count = PyLong_AsSsize_t(size.get());
    if (count < 0 && PyErr_Occurred()) return false;
    vs::Ref clients = vs::Ref::steal(PyList_New(0));
    if (!clients) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        vs::Ref cls = vs::lookup(module, VS_ID("ClickHouseClient"));
        vs::Ref client = cls ? call(cls.get(), db_config.get()) : nullptr;
        if (!client || PyList_Append(clients.get(), client.get()) < 0) return false;
    }
    vs::Ref entry = new_entry(module, self, db_name, size.get(), clients.get(), db_config.get());
    if (!entry) return false;
    vs::Ref pools = attr(self, VS_ID("_pools"));
    // A db_name that is already present is overwritten.
    if (!pools || PyObject_SetItem(pools.get(), db_name, entry.get()) < 0) return false;
    vs::Ref max_overflow = attr(self, VS_ID("_max_overflow"));
    return max_overflow && log(self, VS_ID("info"), VS_ID("Created ClickHouse pool '%s' with %s permanent + %s overflow clients"),
                               {db_name, size.get(), max_overflow.get()});
}

// Unpacks each item of db_pool_map.items() into two values, as a for loop would, with the same
// ValueError text. The first failing database stops the loop, and the pools already built stay in
// _pools.
PyObject* build_pools(vs::Function* f, vs::Args a) {
    PyObject* self = a[0];
    vs::Ref map = attr(self, VS_ID("_db_pool_map"));
    vs::Ref items = map ? call_method(map.get(), VS_ID("items")) : nullptr;
    vs::Ref it = items ? vs::Ref::steal(PyObject_GetIter(items.get())) : nullptr;
    if (!it) return nullptr;
    // PyIter_Next answers nullptr both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (vs::Ref item = vs::Ref::steal(PyIter_Next(it.get()))) {
        vs::Ref pair = vs::Ref::steal(PySequence_Tuple(item.get()));
        if (!pair) return nullptr;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PyTuple_GET_SIZE(pair.get()));
            return nullptr;
        }
        if (!build_pool(f->module, self, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)))
            return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// Calls logger.<level>(format, *args) with logger as the method's self. The stack has eight slots,
// so there is room for at most six values. It also answers false when format is nullptr.
bool log(PyObject* manager, PyObject* level, PyObject* format, std::initializer_list<PyObject*> args) {
    vs::Ref logger = attr(manager, VS_ID("_logger"));
    if (!logger || !format) return false;
    PyObject* stack[8] = {logger.get(), format};
    size_t n = 2;
    for (PyObject* arg : args) stack[n++] = arg;
    return bool(vs::Ref::steal(PyObject_VectorcallMethod(level, stack, n, nullptr)));
}

// The order of params fixes the indexes manager_init reads from a. The defaults of the last two
// parameters are supplied where the class is assembled.
const vs::Spec kManagerInit{
    .name = "__init__",
    .qualname = "ClickHousePoolManager.__init__",
    .params = {{"self"},
               {"config", "ClickHouseConfig"},
               {"db_pool_map", "Dict[str, int]"},
               {"allow_on_demand", "bool"},
               {"max_overflow", "int"}},
    .impl = manager_init,
};

// Used by _build_pools once per database.
const vs::Spec kBuildDbConfig{
    .name = "_build_db_config",
    .qualname = "ClickHousePoolManager._build_db_config",
    .params = {{"self"}, {"db_name", "str"}},
    .returns = "ClickHouseConfig",
    .impl = build_db_config,
};

// Needs the config that _build_db_config made, not the base settings.
const vs::Spec kCanConnect{
    .name = "_can_connect",
    .qualname = "ClickHousePoolManager._can_connect",
    .params = {{"self"}, {"db_name", "str"}, {"config", "ClickHouseConfig"}},
    .returns = "bool",
    .impl = can_connect,
};

const vs::Spec kBuildPools{
    .name = "_build_pools",
    .qualname = "ClickHousePoolManager._build_pools",
    .params = {{"self"}},
    .returns = "None",
    .impl = build_pools,
};

}  // namespace pool
