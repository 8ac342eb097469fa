/*
 * Defines ClickHouseClient as a heap type bound to its module's State. tp_new makes the
 * per-instance threading.Lock, and __init__ reads every field of a ClickHouseConfig into a new
 * Endpoint and ClientSession and opens a Connection. It stores these on the Client only after
 * every read and check has passed, so a failed __init__ leaves endpoint at nullptr. Dealloc frees
 * the three C++ objects, while traverse and clear deal only with the Python references.
 * ready_client_type must run first: it fills the State's config_type and lock_type, which
 * client_new and client_init read.
 */
#include "client_type.hpp"

#include "docstrings.hpp"
#include "operations.hpp"
#include "summary.hpp"

#include <structmember.h>

namespace client {
namespace {

Client* as_client(PyObject* self) { return reinterpret_cast<Client*>(self); }

PyObject* client_new(PyTypeObject* type, PyObject*, PyObject*) {
    // A subclass made by a class statement has no module of its own: the state is its base's.
    PyObject* module = PyType_GetModuleByDef(type, &client_module);
    if (!module) return nullptr;
    State* s = state_of(module);
    vs::Ref self = vs::Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    as_client(self.get())->state = s;
    // The lock is made here rather than in __init__, so _lock exists on every instance,
    // initialised or not; a failure leaves the half-made object to be freed by self's destructor.
    as_client(self.get())->lock = PyObject_CallNoArgs(s->lock_type);
    if (!as_client(self.get())->lock) return nullptr;
    return self.release();
}

bool read_str(PyObject* config, const char* name, std::string& out) {
    vs::Ref value = vs::Ref::steal(PyObject_GetAttrString(config, name));
    if (!value) return false;
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (!text) {
        // The encoding error would carry the whole text in its arguments, and this may be the password.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "ClickHouseClient: config.%s holds characters that UTF-8 cannot encode", name);
        return false;
    }
    out.assign(text, static_cast<size_t>(size));
    return true;
}

bool read_bool(PyObject* config, const char* name, bool& out) {
    vs::Ref value = vs::Ref::steal(PyObject_GetAttrString(config, name));
    if (!value) return false;
    // PyObject_IsTrue returns -1 on error; out is then false, and the false return value reports
    // the failure.
    int truth = PyObject_IsTrue(value.get());
    out = truth > 0;
    return truth >= 0;
}

// A field that older settings records (and stand-ins for them) may lack reads as 0.
bool read_count(PyObject* config, const char* name, uint64_t& out) {
    vs::Ref value = vs::Ref::steal(PyObject_GetAttrString(config, name));
    // Set before the lookup, so a missing attribute yields 0 through the early true return.
    out = 0;
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // A negative value such as -5, or one above 2^64-1, raises OverflowError, and a non-int raises
    // TypeError; the -1 sentinel with PyErr_Occurred detects both, and each is replaced by one
    // ValueError.
    out = PyLong_AsUnsignedLongLong(value.get());
    if (out == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "ClickHouseClient: config.%s must be an int from 0 up", name);
        return false;
    }
    return true;
}

bool read_double(PyObject* config, const char* name, double& out) {
    vs::Ref value = vs::Ref::steal(PyObject_GetAttrString(config, name));
    if (!value) return false;
    out = PyFloat_AsDouble(value.get());
    // -1.0 is also a valid value, so only the pending exception marks a failure; PyFloat_AsDouble
    // also accepts an int, for example 10 becomes 10.0.
    return !(out == -1.0 && PyErr_Occurred());
}

// config.settings, the server settings every operation sends; a settings record from before the field
// existed has none.
bool read_default_settings(PyObject* config, Settings& out) {
    vs::Ref settings = vs::Ref::steal(PyObject_GetAttrString(config, "settings"));
    if (!settings) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // The record holds a read-only view of its dict.
    vs::Ref copy = vs::Ref::steal(PyDict_New());
    // read_settings receives a real dict built from the read-only view.
    if (!copy || PyDict_Update(copy.get(), settings.get()) < 0) return false;
    return read_settings(copy.get(), "ClickHouseClient: config.settings", out);
}

// TLS files given for a plain-HTTP client would be ignored: the user believes in a verified
// connection that is not there. A key without its certificate is as surely a mistake.
bool check_tls(const Endpoint& e) {
    // Only the first set field in this order is named in the error; for example, with
    // tls_cert_file and tls_key_file both set, the message names tls_cert_file.
    const char* given = !e.tls_ca_file.empty()     ? "tls_ca_file"
                        : !e.tls_ca_path.empty()   ? "tls_ca_path"
                        : !e.tls_cert_file.empty() ? "tls_cert_file"
                        : !e.tls_key_file.empty()  ? "tls_key_file"
                                                   : nullptr;
    if (given && !e.secure) {
        PyErr_Format(PyExc_ValueError, "ClickHouseClient: config.%s is set but secure is False (TLS settings need HTTPS)",
                     given);
        return false;
    }
    if (!e.tls_key_file.empty() && e.tls_cert_file.empty()) {
        PyErr_SetString(PyExc_ValueError, "ClickHouseClient: config.tls_key_file is set without tls_cert_file");
        return false;
    }
    return true;
}

int client_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"config", nullptr};
    PyObject* config;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ClickHouseClient", const_cast<char**>(keywords), &config))
        return -1;
    Client* c = as_client(self);
    // A second __init__ is refused once endpoint is set, because replacing it would replace the
    // connection and session that operations may be using.
    if (c->endpoint) {
        PyErr_SetString(PyExc_RuntimeError, "ClickHouseClient is already initialised");
        return -1;
    }
    if (!PyObject_TypeCheck(config, reinterpret_cast<PyTypeObject*>(c->state->config_type))) {
        PyErr_Format(PyExc_TypeError, "ClickHouseClient() argument 'config' must be ClickHouseConfig, not %s",
                     vs::type_name(config));
        return -1;
    }
    auto endpoint = std::make_unique<Endpoint>();
    vs::Ref port = vs::Ref::steal(PyObject_GetAttrString(config, "port"));
    if (!port || (endpoint->port = PyLong_AsLong(port.get())) == -1) return -1;
    // The reads short-circuit: the first one that fails stops the chain, and its exception is the
    // one raised.
    if (!read_str(config, "host", endpoint->host) || !read_str(config, "database", endpoint->database) ||
        !read_str(config, "username", endpoint->username) || !read_str(config, "password", endpoint->password) ||
        !read_bool(config, "secure", endpoint->secure) || !read_bool(config, "http_verify", endpoint->verify) ||
        !read_bool(config, "compression", endpoint->compression) ||
        !read_double(config, "connect_timeout", endpoint->connect_timeout) ||
        !read_double(config, "send_receive_timeout", endpoint->send_receive_timeout) ||
        !read_count(config, "max_response_bytes", endpoint->max_response_bytes) ||
        !read_str(config, "tls_ca_file", endpoint->tls_ca_file) ||
        !read_str(config, "tls_ca_path", endpoint->tls_ca_path) ||
        !read_str(config, "tls_cert_file", endpoint->tls_cert_file) ||
        !read_str(config, "tls_key_file", endpoint->tls_key_file))
        return -1;
    if (!check_tls(*endpoint)) return -1;
    auto session = std::make_unique<ClientSession>();
    if (!read_default_settings(config, session->default_settings)) return -1;
    auto connection = std::make_unique<Connection>();
    // Opening happens before anything is stored on the client, so on failure the unique_ptrs free
    // the endpoint, session and connection.
    if (!connection->open(*endpoint)) {
        PyErr_Format(PyExc_MemoryError, "%s", connection->error());
        return -1;
    }
    // Nothing is stored on the client until this point, after every check has passed, which keeps
    // a failed __init__ free of side effects.
    Py_XSETREF(c->config, Py_NewRef(config));
    c->endpoint = endpoint.release();
    c->connection = connection.release();
    c->session = session.release();
    return 0;
}

// The type is a heap type: instances of it, and of its subclasses, visit their own type here.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_client(self)->config);
    Py_VISIT(as_client(self)->lock);
    Py_VISIT(as_client(self)->dict);
    return 0;
}

// Only Python references are cleared here; endpoint, connection and session stay until dealloc, so
// a cleared client still holds its C++ objects.
int client_clear(PyObject* self) {
    Py_CLEAR(as_client(self)->config);
    Py_CLEAR(as_client(self)->lock);
    Py_CLEAR(as_client(self)->dict);
    return 0;
}

void client_dealloc(PyObject* self) {
    // Untracked first, so the collector cannot traverse the object while its fields are being
    // freed.
    PyObject_GC_UnTrack(self);
    Client* c = as_client(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // The connection is deleted here with the GIL held, unlike drop_connection, which lets it go.
    delete c->connection;
    delete c->endpoint;
    delete c->session;
    c->connection = nullptr;
    c->endpoint = nullptr;
    c->session = nullptr;
    client_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it, a subclass's too
}

PyObject* client_repr(PyObject* self) {
    Client* c = as_client(self);
    if (!c->endpoint) return PyUnicode_FromFormat("<%s (not initialised)>", vs::type_name(self));
    // A client shows as closed both when its connection is gone and when a close() is waiting for
    // a running operation to end.
    return PyUnicode_FromFormat("<%s %s database='%s'%s>", vs::type_name(self), where(c).c_str(),
                                c->endpoint->database.c_str(), c->connection && !c->closing ? "" : " closed");
}

// What the server said of the last operation (its last request): None before the first one, and when
// the server sent nothing (18.16 sends neither).
PyObject* get_last_summary(PyObject* self, void*) {
    // session is nullptr until __init__ succeeds, so an uninitialised client reads None.
    const ClientSession* session = as_client(self)->session;
    if (!session) Py_RETURN_NONE;
    return summary_dict(session->last_summary);
}

PyObject* get_last_query_id(PyObject* self, void*) {
    const ClientSession* session = as_client(self)->session;
    if (!session || session->last_query_id.empty()) Py_RETURN_NONE;
    // With "replace", bytes that are not UTF-8 in the header value become U+FFFD instead of
    // raising.
    return PyUnicode_DecodeUTF8(session->last_query_id.data(), static_cast<Py_ssize_t>(session->last_query_id.size()),
                                "replace");
}

PyGetSetDef client_getset[] = {
    {"last_summary", vs::guarded<&get_last_summary>, nullptr, kLastSummaryDoc, nullptr},
    {"last_query_id", vs::guarded<&get_last_query_id>, nullptr, kLastQueryIdDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both members are READONLY: Python code can read config and _lock but cannot rebind them.
PyMemberDef client_members[] = {
    {"config", T_OBJECT, offsetof(Client, config), READONLY, "The ClickHouseConfig this client was built from."},
    {"_lock", T_OBJECT, offsetof(Client, lock), READONLY,
     "Held by every operation while it runs: a held lock means the client is busy."},
    // How a heap type made from a spec learns where instances keep these.
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Client, weakrefs), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Client, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

std::string where(const Client* c) {
    const Endpoint& e = *c->endpoint;
    // Hosts containing ':' get brackets: "::1" with port 8123 gives "[::1]:8123", "[::1]" stays as
    // it is, and "localhost" gives "localhost:8123". An empty host has no ':', so front() is never
    // reached for it.
    const bool bracket = e.host.find(':') != std::string::npos && e.host.front() != '[';
    return (bracket ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

namespace {

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&client_dealloc>)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&client_repr>)},
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {Py_tp_traverse, reinterpret_cast<void*>(vs::guarded<&client_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(vs::guarded<&client_clear>)},
    {Py_tp_members, client_members},
    {Py_tp_getset, client_getset},
    {Py_tp_init, reinterpret_cast<void*>(vs::guarded<&client_init>)},
    {Py_tp_new, reinterpret_cast<void*>(vs::guarded<&client_new>)},
    {0, nullptr},
};

// BASETYPE allows subclasses, which is why client_new looks up the module by its definition.
// IMMUTABLETYPE forbids setting attributes on the type from Python.
PyType_Spec client_spec = {
    "vestry.client.ClickHouseClient", sizeof(Client), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, client_slots,
};

}  // namespace

bool ready_client_type(PyObject* module) {
    State* s = state_of(module);
    vs::Ref config_module = vs::Ref::steal(PyImport_ImportModule("vestry.config"));
    vs::Ref threading = vs::Ref::steal(PyImport_ImportModule("threading"));
    if (!config_module || !threading) return false;
    Py_XSETREF(s->config_type, PyObject_GetAttrString(config_module.get(), "ClickHouseConfig"));
    Py_XSETREF(s->lock_type, PyObject_GetAttrString(threading.get(), "Lock"));
    if (!s->config_type || !s->lock_type) return false;
    // Tying the type to the module lets PyType_GetModuleByDef in client_new find this State from
    // the type or any subclass of it.
    s->client_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &client_spec, nullptr));
    if (!s->client_type) return false;
    PyTypeObject& type = *s->client_type;
    // The one-element tuple (None,) lets the last parameter of each operation default to None;
    // close has no default.
    vs::Ref none_default = vs::Ref::steal(Py_BuildValue("(O)", Py_None));
    if (!none_default) return false;
    struct Method {
        const vs::Spec& spec;
        PyObject* defaults;
    };
    const Method methods[] = {
        {kExecute, none_default.get()},  {kQuery, none_default.get()},   {kFetchOne, none_default.get()},
        {kFetchAll, none_default.get()}, {kInsert, none_default.get()}, {kClose, nullptr},
    };
    for (const Method& m : methods) {
        vs::Ref fn = vs::make_function(module, m.spec, m.defaults);
        // Methods are put straight into tp_dict, because the immutable type would refuse setattr.
        // PyType_Modified below then makes the type's attribute caches see them.
        if (!fn || PyDict_SetItemString(type.tp_dict, m.spec.name, fn.get()) < 0) return false;
    }
    PyType_Modified(&type);
    return PyModule_AddObjectRef(module, "ClickHouseClient", reinterpret_cast<PyObject*>(&type)) == 0;
}

}  // namespace client
