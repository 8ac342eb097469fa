/*
 * Implements vestry.function, a callable whose argument binding runs in C. The vectorcall entry
 * point binds the call's arguments into a fixed array of slots, ordered as params, then kwonly,
 * then the *args tuple and the **kwargs dict. It fills in defaults and None, then passes that
 * array to the Spec's impl. make_function builds an instance that points at a Spec without copying
 * it, so the Spec must outlive the function. The getset table supplies the attributes that inspect
 * and pickle read, and builds __signature__ and __kwdefaults__ from the Spec on each access. Only
 * module, defaults, annotations, dict and doc are visited and cleared by the collector.
 */
#include "function.hpp"
#include "guard.hpp"

#include <structmember.h>

namespace vs {
namespace {

PyTypeObject* function_type();

// ---- argument binding, with CPython's own wording for count and name errors -------------------

void too_many_positional(Function* f, Py_ssize_t given) {
    // Example: 3 params with 1 default and 4 given gives "f() takes from 2 to 3 positional
    // arguments but 4 were given".
    Py_ssize_t argcount = static_cast<Py_ssize_t>(f->spec->params.size());
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    Ref sig = defcount ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount))
                       : Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    // If the text could not be built, the error from PyUnicode_FromFormat is left set instead.
    if (!sig) return;
    // A range always reads as plural, since its upper bound is at least 1.
    bool plural = defcount ? true : argcount != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname,
                 sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Collects, in parameter order, every unfilled slot before `end`, the first defaulted parameter.
// It words them as CPython does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void missing_positional(Function* f, PyObject* const* slots, Py_ssize_t end) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = 0; i < end; ++i) {
        if (slots[i]) continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", PyTuple_GET_ITEM(f->names, i)));
        if (!quoted || PyList_Append(missing.get(), quoted.get()) < 0) return;
    }
    Py_ssize_t n = PyList_GET_SIZE(missing.get());
    Ref listed;
    if (n == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else if (n == 2) {
        listed = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0),
                                                 PyList_GET_ITEM(missing.get(), 1)));
    } else {
        // For n = 3, the first two are joined with ", " and the last is added after ", and ".
        Ref head = Ref::steal(PyList_GetSlice(missing.get(), 0, n - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!head || !sep) return;
        Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!joined) return;
        listed = Ref::steal(PyUnicode_FromFormat("%U, and %U", joined.get(), PyList_GET_ITEM(missing.get(), n - 1)));
    }
    if (!listed) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, n,
                 n == 1 ? "" : "s", listed.get());
}

Py_ssize_t find_param(Function* f, PyObject* key) {
    Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    // An identity pass comes first because keyword names and the interned names in f->names are
    // often the same object; the second pass compares contents.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->names, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key) == 0) return i;
    return -1;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(callable);
    const Spec& spec = *f->spec;
    const Py_ssize_t argcount = static_cast<Py_ssize_t>(spec.params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t kwcount = static_cast<Py_ssize_t>(spec.kwonly.size());
    // make_function refuses specs with more than kMaxParams parameters, so two spare slots remain
    // for the *args tuple and the **kwargs dict.
    PyObject* slots[kMaxParams + 2] = {};
    Ref varargs, varkw;

    // Positional arguments beyond argcount go to *args, or are refused further down when there is
    // no *args.
    Py_ssize_t npos = nargs < argcount ? nargs : argcount;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (spec.varargs) {
        // The tuple is empty when nargs <= argcount, because nargs - npos is then 0.
        varargs = Ref::steal(PyTuple_New(nargs - npos));
        if (!varargs) return nullptr;
        for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(varargs.get(), i - npos, Py_NewRef(args[i]));
    }
    if (spec.varkw) {
        varkw = Ref::steal(PyDict_New());
        if (!varkw) return nullptr;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // The values of keyword arguments follow the positional ones in args.
            PyObject* value = args[nargs + k];
            Py_ssize_t i = find_param(f, key);
            // f->names holds params and then kwonly, so a keyword-only name lands in its own slot.
            // Any other name goes to **kwargs or is refused.
            if (i < 0) {
                if (!spec.varkw) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                    return nullptr;
                }
                if (PyDict_SetItem(varkw.get(), key, value) < 0) return nullptr;
                continue;
            }
            // The slot was already filled, either positionally or by an earlier keyword.
            if (slots[i]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return nullptr;
            }
            slots[i] = value;
        }
    }
    // This runs after keyword binding, so an unexpected or duplicate keyword is reported ahead of
    // a positional-count error.
    if (nargs > argcount && !spec.varargs) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Example: 3 params and 1 default give end = 2, so slots 0 and 1 are required.
    const Py_ssize_t end = argcount - defcount;
    // Slots below npos were filled positionally, so only the remaining required ones can be empty.
    for (Py_ssize_t i = npos; i < end; ++i) {
        if (!slots[i]) {
            missing_positional(f, slots, end);
            return nullptr;
        }
    }
    for (Py_ssize_t i = end; i < argcount; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - end);
    for (Py_ssize_t i = argcount; i < argcount + kwcount; ++i)
        if (!slots[i]) slots[i] = Py_None;
    Py_ssize_t extra = argcount + kwcount;
    if (spec.varargs) slots[extra++] = varargs.get();
    if (spec.varkw) slots[extra++] = varkw.get();
    // The slots hold borrowed references, valid only during this call; varargs and varkw stay
    // alive until impl returns.
    return spec.impl(f, slots);
}

// ---- the type ----------------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Function*>(self);
    // Only the fields that function_clear drops are visited; name, qualname, module_name and names
    // are released at deallocation.
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    // state points into the module's storage, so it is dropped along with the module reference.
    f->state = nullptr;
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    // Untracking first keeps the collector from visiting an object whose fields are being
    // released.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->names);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Like a Python function, access through the class gives the function itself; access through
    // an instance gives a bound method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    // With keyword-only parameters, each one maps to None, the value vectorcall fills in for them.
    if (f->spec->kwonly.empty()) Py_RETURN_NONE;
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults) return nullptr;
    for (const Param& p : f->spec->kwonly)
        if (PyDict_SetItemString(defaults.get(), p.name, Py_None) < 0) return nullptr;
    return defaults.release();
}

// The collector may have cleared these while breaking a cycle; a function seen again after that
// reads as one without a docstring or annotations.
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

PyObject* get_doc(PyObject* self, void*) {
    PyObject* doc = reinterpret_cast<Function*>(self)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    // Deleting __doc__ (value is null) stores None instead of failing.
    Py_XSETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

int set_str_attr(PyObject** slot, PyObject* value, const char* what) {
    // A null value, meaning deletion, is refused with the same TypeError as a non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<Function*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<Function*>(self)->qualname, v, "__qualname__");
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->module_name); }
int set_module(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    // Any object is accepted; deleting the attribute stores None.
    Py_XSETREF(f->module_name, Py_NewRef(v ? v : Py_None));
    return 0;
}

// inspect.signature() asks for __signature__ first, so the real signature is built from the spec on
// demand; inspect is imported only when someone asks.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    const Spec& spec = *f->spec;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref param_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref sig_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!param_cls || !sig_cls) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;

    auto add = [&](const char* name, const char* kind_name, PyObject* def, const char* annotation) -> bool {
        Ref kind = Ref::steal(PyObject_GetAttrString(param_cls.get(), kind_name));
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kind || !kwargs) return false;
        // A null def leaves the parameter without a default, so inspect shows it as empty.
        if (def && PyDict_SetItemString(kwargs.get(), "default", def) < 0) return false;
        if (annotation) {
            Ref text = Ref::steal(PyUnicode_FromString(annotation));
            if (!text || PyDict_SetItemString(kwargs.get(), "annotation", text.get()) < 0) return false;
        }
        Ref pname = Ref::steal(PyUnicode_FromString(name));
        if (!pname) return false;
        Ref pargs = Ref::steal(PyTuple_Pack(2, pname.get(), kind.get()));
        if (!pargs) return false;
        Ref param = Ref::steal(PyObject_Call(param_cls.get(), pargs.get(), kwargs.get()));
        return param && PyList_Append(params.get(), param.get()) == 0;
    };

    const Py_ssize_t argcount = static_cast<Py_ssize_t>(spec.params.size());
    const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    for (Py_ssize_t i = 0; i < argcount; ++i) {
        // Defaults align to the last parameters. Example: 3 params and 2 defaults give params 1
        // and 2 the values defaults[0] and defaults[1].
        PyObject* def = i >= argcount - defcount ? PyTuple_GET_ITEM(f->defaults, i - (argcount - defcount)) : nullptr;
        if (!add(spec.params[i].name, "POSITIONAL_OR_KEYWORD", def, spec.params[i].annotation)) return nullptr;
    }
    if (spec.varargs && !add(spec.varargs, "VAR_POSITIONAL", nullptr, nullptr)) return nullptr;
    for (const Param& p : spec.kwonly)
        if (!add(p.name, "KEYWORD_ONLY", Py_None, p.annotation)) return nullptr;
    if (spec.varkw && !add(spec.varkw, "VAR_KEYWORD", nullptr, nullptr)) return nullptr;

    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (spec.returns) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.returns));
        if (!text || PyDict_SetItemString(kwargs.get(), "return_annotation", text.get()) < 0) return nullptr;
    }
    Ref sargs = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!sargs) return nullptr;
    // Annotations are passed as the strings written in the Spec and are not evaluated.
    return PyObject_Call(sig_cls.get(), sargs.get(), kwargs.get());
}

// Pickled by reference, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string from __reduce__ makes pickle store a reference by name, looked up in __module__ on
    // load.
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", guarded<&get_name>, guarded<&set_name>, nullptr, nullptr},
    {"__qualname__", guarded<&get_qualname>, guarded<&set_qualname>, nullptr, nullptr},
    {"__module__", guarded<&get_module>, guarded<&set_module>, nullptr, nullptr},
    {"__doc__", guarded<&get_doc>, guarded<&set_doc>, nullptr, nullptr},
    {"__defaults__", guarded<&get_defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", guarded<&get_kwdefaults>, nullptr, nullptr, nullptr},
    {"__annotations__", guarded<&get_annotations>, nullptr, nullptr, nullptr},
    {"__signature__", guarded<&get_signature>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", guarded<&function_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    // One static type for the process, in the one support library: a function carries its own module
    // and state, so the type itself holds nothing that belongs to a module object.
    static PyTypeObject type = [] {
        // The type is built once per process and readied on the first call of function_type.
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "vestry.function";
        t.tp_basicsize = sizeof(Function);
        t.tp_dealloc = vs::guarded<&function_dealloc>;
        t.tp_vectorcall_offset = offsetof(Function, vectorcall);
        t.tp_repr = vs::guarded<&function_repr>;
        // Calls through tp_call are routed to the per-instance vectorcall pointer.
        t.tp_call = PyVectorcall_Call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        // METHOD_DESCRIPTOR lets the interpreter call obj.method(...) with obj as the first
        // argument, without creating a bound method.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = vs::guarded<&function_traverse>;
        t.tp_clear = vs::guarded<&function_clear>;
        t.tp_weaklistoffset = offsetof(Function, weakrefs);
        t.tp_methods = function_methods;
        t.tp_getset = function_getset;
        t.tp_descr_get = vs::guarded<&function_descr_get>;
        t.tp_dictoffset = offsetof(Function, dict);
        return t;
    }();
    // A failed PyType_Ready leaves an exception set and yields null; the next call tries again.
    if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) return nullptr;
    return &type;
}

}  // namespace

bool is_function(PyObject* obj) {
    // Only the exact type matches; false, possibly with an exception set, when the type cannot be
    // readied.
    PyTypeObject* t = function_type();
    return t && Py_IS_TYPE(obj, t);
}

Ref make_function(PyObject* module, const Spec& spec, PyObject* defaults) {
    const Py_ssize_t argcount = static_cast<Py_ssize_t>(spec.params.size());
    const Py_ssize_t kwcount = static_cast<Py_ssize_t>(spec.kwonly.size());
    // Two conditions must hold: the parameter count must fit the slot array, and defaults must be
    // a tuple no longer than params.
    if (argcount + kwcount > kMaxParams || (defaults && (!PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) > argcount))) {
        PyErr_Format(PyExc_SystemError, "bad function spec for %s", spec.name);
        return nullptr;
    }
    PyTypeObject* type = function_type();
    if (!type) return nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, type)));
    if (!self) return nullptr;
    auto* f = reinterpret_cast<Function*>(self.get());
    f->vectorcall = guarded<&function_vectorcall>;
    f->spec = &spec;
    f->module = Py_XNewRef(module);
    // Without a module object, state stays null.
    f->state = module && PyModule_Check(module) ? PyModule_GetState(module) : nullptr;
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_InternFromString(spec.qualname ? spec.qualname : spec.name);
    f->module_name = module ? PyModule_GetNameObject(module) : Py_NewRef(Py_None);
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    // An empty defaults tuple is stored as null, so __defaults__ reads None and defcount is 0.
    f->defaults = defaults && PyTuple_GET_SIZE(defaults) ? Py_NewRef(defaults) : nullptr;
    f->annotations = PyDict_New();
    f->names = PyTuple_New(argcount + kwcount);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // Every field is assigned before tracking. A failure below can therefore simply return, and
    // dropping the Ref releases the partly built object through function_dealloc.
    PyObject_GC_Track(self.get());
    if (!f->name || !f->qualname || !f->module_name || !f->doc || !f->annotations || !f->names) return nullptr;
    for (Py_ssize_t i = 0; i < argcount + kwcount; ++i) {
        const Param& p = i < argcount ? spec.params[i] : spec.kwonly[i - argcount];
        // Interned so that find_param's identity pass hits for interned keyword names.
        PyObject* pname = PyUnicode_InternFromString(p.name);
        if (!pname) return nullptr;
        PyTuple_SET_ITEM(f->names, i, pname);
        if (p.annotation) {
            Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!text || PyDict_SetItem(f->annotations, pname, text.get()) < 0) return nullptr;
        }
    }
    if (spec.returns) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.returns));
        // The return annotation uses the key "return", as Python functions do.
        if (!text || PyDict_SetItemString(f->annotations, "return", text.get()) < 0) return nullptr;
    }
    return self;
}

bool add_function(PyObject* module, const Spec& spec, PyObject* defaults) {
    Ref f = make_function(module, spec, defaults);
    // PyModule_AddObjectRef takes its own reference; the local Ref drops this one.
    return f && PyModule_AddObjectRef(module, spec.name, f.get()) == 0;
}

}  // namespace vs
