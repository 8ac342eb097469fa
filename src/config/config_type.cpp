/*
 * Defines the ClickHouseConfig heap type, an immutable record that holds one owned reference per
 * field in a fixed array ordered like the Field enum. config_new maps keyword names to fields and
 * passes each given value through check_value. Fields not given are filled from default_value, so
 * every slot is set before the object is returned. The settings slot holds a read-only mapping:
 * repr and pickling turn it back into a plain dict, and hashing turns its items into a frozenset.
 * make_config_type builds the type from a spec whose read-only members are generated from
 * kFieldNames.
 */
#include "config_type.hpp"

#include <structmember.h>

#include <cstddef>

namespace config {
namespace {

// CPython takes the first line, followed by "--" and a blank line, as the text signature that
// help() and inspect show.
constexpr const char* kDoc =
    "ClickHouseConfig(*, host='localhost', port=8123, database='default', username='default', password='', "
    "secure=False, protocol='http', connect_timeout=10, send_receive_timeout=300, http_verify=True, "
    "compression=False, log_name='vestry', max_response_bytes=0, tls_ca_file='', tls_ca_path='', tls_cert_file='', "
    "tls_key_file='', settings={})\n--\n\n"
    "Connection settings of a ClickHouseClient. Built with keyword arguments only; every value is\n"
    "checked here, so a record that exists is one a client can use. Immutable, compared and hashed by\n"
    "value. The repr masks the password. max_response_bytes caps the bytes one response may bring\n"
    "(counted after decompression); 0 means no limit. The tls_* settings are paths read by the TLS\n"
    "library ('' for unset): a CA bundle file and a CA folder trusted instead of the system's store,\n"
    "and a client certificate and its key for servers that ask for one. settings: server settings\n"
    "(name to str, int, float or bool) that every request of a client sends, kept as a read-only\n"
    "mapping.";

Config* as_config(PyObject* self) { return reinterpret_cast<Config*>(self); }

// Returns the field number, -1 for an unknown name, or -2 with an exception set. The first loop
// matches by identity against the interned names. The second falls back to string equality for a
// key that is equal but not the same object.
int field_index(PyObject* key) {
    for (int i = 0; i < kFieldCount; ++i) {
        PyObject* name = field_name(static_cast<Field>(i));
        if (!name) return -2;
        if (key == name) return i;
    }
    for (int i = 0; i < kFieldCount; ++i) {
        // Every name is non-null here, since the first loop returned -2 otherwise.
        int same = PyObject_RichCompareBool(key, field_name(static_cast<Field>(i)), Py_EQ);
        if (same < 0) return -2;
        if (same) return i;
    }
    return -1;
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "ClickHouseConfig() takes keyword arguments only (%zd positional given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    // Holds borrowed references into kwargs, which stay alive for the call. A name cannot appear
    // twice because kwargs is a dict.
    PyObject* given[kFieldCount] = {};
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int i = field_index(key);
            if (i == -2) return nullptr;
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "ClickHouseConfig() got an unexpected keyword argument '%S'", key);
                return nullptr;
            }
            given[i] = value;
        }
    }
    // tp_alloc zero-fills the array. If a later check fails, dropping self runs config_dealloc,
    // whose Py_CLEAR skips the slots not yet set.
    vs::Ref self = vs::Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Config* c = as_config(self.get());
    for (int i = 0; i < kFieldCount; ++i) {
        Field f = static_cast<Field>(i);
        // The stored object may differ from the one given. The port and max_response_bytes are
        // rebuilt as plain ints, and settings becomes a read-only view of a copy.
        vs::Ref value = given[i] ? check_value(f, given[i]) : default_value(f);
        if (!value) return nullptr;
        c->fields[i] = value.release();
    }
    return self.release();
}

void config_dealloc(PyObject* self) {
    for (PyObject*& field : as_config(self)->fields) Py_CLEAR(field);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* config_repr(PyObject* self) {
    Config* c = as_config(self);
    vs::Text out;
    if (!out.ascii("ClickHouseConfig(")) return nullptr;
    for (int i = 0; i < kFieldCount; ++i) {
        if ((i && !out.ascii(", ")) || !out.ascii(kFieldNames[i]) || !out.ch('=')) return nullptr;
        // Only whether a password is set shows: a non-empty one prints as '***', an empty one as
        // ''.
        if (i == kPassword) {
            // Records end up in logs (the pool's entries show theirs), so the secret never does.
            if (!out.ascii(PyUnicode_GET_LENGTH(c->fields[i]) ? "'***'" : "''")) return nullptr;
            continue;
        }
        // Settings are shown as a plain dict, so the repr reads {...} rather than
        // mappingproxy({...}).
        vs::Ref shown = i == kSettings ? settings_dict(c->fields[i]) : vs::Ref::borrow(c->fields[i]);
        vs::Ref repr = shown ? vs::Ref::steal(PyObject_Repr(shown.get())) : nullptr;
        if (!repr || !out.str(repr.get())) return nullptr;
    }
    if (!out.ch(')')) return nullptr;
    return out.finish().release();
}

PyObject* config_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and other types get NotImplemented, so == with a foreign object falls
    // back to identity and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    bool equal = true;
    // Stops at the first unequal field. An exception raised by a field's comparison propagates as
    // nullptr.
    for (int i = 0; i < kFieldCount && equal; ++i) {
        int same = PyObject_RichCompareBool(as_config(self)->fields[i], as_config(other)->fields[i], Py_EQ);
        if (same < 0) return nullptr;
        equal = same;
    }
    // For example, two equal records compared with != give equal == false, which is False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Equal records hash alike; the password is left out so that no function of it is ever exposed.
Py_hash_t config_hash(PyObject* self) {
    // One slot fewer than there are fields because the password is skipped. j counts the filled
    // slots, so the tuple has no gap.
    vs::Ref parts = vs::Ref::steal(PyTuple_New(kFieldCount - 1));
    if (!parts) return -1;
    for (int i = 0, j = 0; i < kFieldCount; ++i) {
        if (i == kPassword) continue;
        PyObject* field = as_config(self)->fields[i];
        if (i == kSettings) {
            // A view of a dict has no hash; the set of its items does.
            vs::Ref items = vs::Ref::steal(PyMapping_Items(field));
            // A frozenset ignores order, just as dict equality does, so records with the same
            // settings in a different order hash alike.
            field = items ? PyFrozenSet_New(items.get()) : nullptr;
            if (!field) return -1;
            // PyTuple_SET_ITEM steals the new frozenset reference.
            PyTuple_SET_ITEM(parts.get(), j++, field);
            continue;
        }
        // The field is only borrowed, so a new reference is made for the tuple to steal.
        PyTuple_SET_ITEM(parts.get(), j++, Py_NewRef(field));
    }
    return PyObject_Hash(parts.get());
}

// copy and pickle rebuild the record through the keyword-only constructor, by name: a pickle made
// before a field existed still loads, the missing field taking its default.
PyObject* config_getnewargs_ex(PyObject* self, PyObject*) {
    vs::Ref kwargs = vs::Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // Every field goes in by name, the password included, so the copy keeps it.
    for (int i = 0; i < kFieldCount; ++i) {
        PyObject* name = field_name(static_cast<Field>(i));
        // A view of a dict cannot be pickled; the dict it shows can.
        vs::Ref value = i == kSettings ? settings_dict(as_config(self)->fields[i]) : vs::Ref::borrow(as_config(self)->fields[i]);
        if (!name || !value || PyDict_SetItem(kwargs.get(), name, value.get()) < 0) return nullptr;
    }
    // Returns (args, kwargs) with empty positional args, which makes pickle and copy call __new__
    // with keywords only.
    return Py_BuildValue("(()O)", kwargs.get());
}

PyMethodDef config_methods[] = {
    {"__getnewargs_ex__", vs::guarded<&config_getnewargs_ex>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each member reads one array slot at offsetof(Config, fields) plus index times the pointer size;
// port, at index 1, sits one pointer past the start. T_OBJECT_EX raises AttributeError for a null
// slot, and READONLY blocks assignment.
#define VS_FIELD_MEMBER(index)                                                                            \
    {                                                                                                     \
        kFieldNames[index], T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(Config, fields) + (index) * sizeof(PyObject*)), \
            READONLY, nullptr                                                                             \
    }

PyMemberDef config_members[] = {
    VS_FIELD_MEMBER(0), VS_FIELD_MEMBER(1), VS_FIELD_MEMBER(2),  VS_FIELD_MEMBER(3),
    VS_FIELD_MEMBER(4), VS_FIELD_MEMBER(5), VS_FIELD_MEMBER(6),  VS_FIELD_MEMBER(7),
    VS_FIELD_MEMBER(8), VS_FIELD_MEMBER(9), VS_FIELD_MEMBER(10), VS_FIELD_MEMBER(11),
    VS_FIELD_MEMBER(12), VS_FIELD_MEMBER(13), VS_FIELD_MEMBER(14), VS_FIELD_MEMBER(15),
    VS_FIELD_MEMBER(16), VS_FIELD_MEMBER(17),
    {nullptr, 0, 0, 0, nullptr},
};
// Adding a field needs another VS_FIELD_MEMBER entry above as well as a change to this count.
static_assert(kFieldCount == 18);

}  // namespace

namespace {

PyType_Slot config_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vs::guarded<&config_dealloc>)},
    {Py_tp_repr, reinterpret_cast<void*>(vs::guarded<&config_repr>)},
    {Py_tp_hash, reinterpret_cast<void*>(vs::guarded<&config_hash>)},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_richcompare, reinterpret_cast<void*>(vs::guarded<&config_richcompare>)},
    {Py_tp_methods, config_methods},
    {Py_tp_members, config_members},
    {Py_tp_new, reinterpret_cast<void*>(vs::guarded<&config_new>)},
    {0, nullptr},
};

// IMMUTABLETYPE forbids setting attributes on the type. Without BASETYPE the type cannot be
// subclassed, so the type check in config_richcompare only ever sees this exact type.
PyType_Spec config_spec = {
    "vestry.config.ClickHouseConfig", sizeof(Config), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, config_slots,
};

}  // namespace

// Ties the type to the module that creates it, so each module object has its own type.
PyObject* make_config_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &config_spec, nullptr); }

}  // namespace config
