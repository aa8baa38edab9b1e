/*
 * Builds the module's function objects, each carrying a FunctionRecord and a globals dict, and
 * calls them through vectorcall. A call with exactly max_args positional arguments and no keywords
 * goes straight to run_function; any other call goes through bind_and_run, which binds keywords by
 * name, fills unbound optional parameters with None, and raises TypeErrors in the interpreter's
 * wording. Getters serve the Python function attributes, making __code__ and __annotations__ on
 * first use. ready_function_type must succeed before define_function, which builds an object of
 * the readied type and stores it in globals under its name.
 */
#include "function_type.hpp"

#include <structmember.h>

#include <cstddef>

namespace free_models {

namespace {

// head comes first, so a pointer to the object is also a pointer to its FunctionHead, which
// function_vectorcall relies on. Every PyObject field is a strong reference or null; dict, code,
// annotations and weakrefs start null.
struct FunctionObject {
    FunctionHead head;      // the type's object header, vectorcall, record, __globals__
    PyObject *name;         // __name__
    PyObject *qualname;     // __qualname__
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *defaults;     // __defaults__ (introspection only)
    PyObject *dict;         // __dict__
    PyObject *code;         // __code__, made on first use
    PyObject *annotations;  // __annotations__, made on first use
    PyObject *weakrefs;
};

// Valid only for objects of function_type, whose layout this is.
FunctionObject *as_function(PyObject *self) {
    return reinterpret_cast<FunctionObject *>(self);
}

// -- argument binding ----------------------------------------------------

// "f() takes exactly 2 positional arguments (1 given)" and its variants.
int count_error(const FunctionRecord &record, Py_ssize_t reported) {
    const char *how;
    Py_ssize_t expected;
    // With min 1 and max 2, 0 given reads "at least 1 positional argument (0 given)" and 3 given
    // reads "at most 2 positional arguments (3 given)"; equal bounds always read "exactly".
    if (record.min_args == record.max_args) {
        how = "exactly";
        expected = record.max_args;
    } else if (reported < record.min_args) {
        how = "at least";
        expected = record.min_args;
    } else {
        how = "at most";
        expected = record.max_args;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 record.name(), how, expected, expected == 1 ? "" : "s", reported);
    return -1;
}

// The index of the parameter named `key`, or -1.  Names compare as strings,
// exactly, whatever str subclass `key` may be.
Py_ssize_t parameter_index(const FunctionRecord &record, PyObject *key) {
    // An identity pass first, which finds keyword names that are the same interned objects as the
    // stored names; the second pass compares contents, for equal strings that are other objects.
    for (Py_ssize_t i = 0; i < record.max_args; i++) {
        if (record.parameter_names[i] == key) return i;
    }
    for (Py_ssize_t i = 0; i < record.max_args; i++) {
        if (unicode_equal(record.parameter_names[i], key)) return i;
    }
    return -1;
}

// Binds the arguments of a vectorcall to the parameters of `record`, in
// `bound` (borrowed).  An optional parameter left unbound is None.
int bind_arguments(const FunctionRecord &record, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, PyObject **bound) {
    // Checked before copying, so `bound` is never written past max_args.
    if (nargs > record.max_args) return count_error(record, nargs);
    for (Py_ssize_t i = 0; i < nargs; i++) bound[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords, the only possible gap is a run of missing required parameters after the
    // positional ones, reported as the count given.
    if (nkw == 0) {
        if (nargs < record.min_args) return count_error(record, nargs);
    } else {
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", record.name());
                return -1;
            }
            Py_ssize_t index = parameter_index(record, key);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             record.name(), key);
                return -1;
            }
            // Relies on `bound` arriving all null: a non-null entry was set by position or by an
            // earlier keyword.
            if (bound[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             record.name(), key);
                return -1;
            }
            // In a vectorcall, keyword values follow the positional ones in `args`, in kwnames
            // order.
            bound[index] = args[nargs + k];
        }
        // Reports the first unbound required index as the count: for three required parameters
        // called as f(1, c=3), index 1 is unbound and the message reads "exactly 3 positional
        // arguments (1 given)".
        for (Py_ssize_t i = nargs; i < record.min_args; i++) {
            if (!bound[i]) return count_error(record, i);
        }
    }
    // These are borrowed None entries, not the __defaults__ tuple, so setting __defaults__ changes
    // no call.
    for (Py_ssize_t i = record.min_args; i < record.max_args; i++) {
        if (!bound[i]) bound[i] = Py_None;
    }
    return 0;
}

// The call with keywords or another number of positional arguments: binds
// them first.  Kept out of line, so the common call stays lean.
[[gnu::noinline]] PyObject *bind_and_run(const FunctionRecord &record, PyObject *globals,
                                         PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    // Zeroed, as bind_arguments requires; its size suffices because new_function refuses records
    // with more than max_parameters parameters.
    PyObject *bound[max_parameters] = {};
    if (record.max_args == 0) {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", record.name(),
                         "takes no keyword arguments");
            return nullptr;
        }
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", record.name(),
                         "takes no arguments", nargs);
            return nullptr;
        }
    } else if (bind_arguments(record, args, nargs, kwnames, bound) < 0) {
        // Adds this function's traceback entry for a binding error, at the record's definition
        // site.
        add_traceback(record.site, record.traceback_name, globals);
        return nullptr;
    }
    return run_function(record, globals, bound);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    // The caller holds the function (and so its globals) for the call.
    const FunctionHead *head = reinterpret_cast<const FunctionHead *>(self);
    const FunctionRecord &record = *head->record;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // On this path the caller's argument array serves directly as the bound arguments: every
    // parameter is present, so nothing is copied or filled.
    if (!kwnames && nargs == record.max_args) {
        // Every parameter given by position, the common call.
        return run_function(record, head->globals, args);
    }
    return bind_and_run(record, head->globals, args, nargs, kwnames);
}

// -- attributes ----------------------------------------------------------

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->qualname);
}

int set_str_attribute(PyObject **slot, PyObject *value, const char *attribute) {
    // Deletion arrives as a null value and is refused with the same message as a non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    // The new reference is taken before Py_SETREF drops the old one, so assigning the current
    // value keeps it alive.
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_str_attribute(&as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str_attribute(&as_function(self)->qualname, value, "__qualname__");
}

PyObject *get_defaults(PyObject *self, void *) {
    PyObject *defaults = as_function(self)->defaults;
    // A null slot reads as None, which is how a function without optional parameters shows.
    return Py_NewRef(defaults ? defaults : Py_None);
}
int set_defaults(PyObject *self, PyObject *value, void *) {
    // Assigning None and deleting both leave the slot null.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->defaults, value);
    return 0;
}

PyObject *get_kwdefaults(PyObject *, void *) {
    // These functions have no keyword-only parameters.
    Py_RETURN_NONE;
}

PyObject *get_code(PyObject *self, void *) {
    FunctionObject *fn = as_function(self);
    if (!fn->code) {
        const FunctionRecord &record = *fn->head.record;
        // def f(<parameters>): <locals>
        const Py_ssize_t local_count = count_names(record.locals, max_locals);
        Ref varnames = Ref::steal(PyTuple_New(record.max_args + local_count));
        if (!varnames) return nullptr;
        for (Py_ssize_t i = 0; i < record.max_args + local_count; i++) {
            PyObject *name = PyUnicode_InternFromString(
                i < record.max_args ? record.parameters[i] : record.locals[i - record.max_args]);
            if (!name) return nullptr;
            PyTuple_SET_ITEM(varnames.get(), i, name);
        }
        Ref code = make_code(record.definition.file, record.name(), record.definition.line,
                             static_cast<int>(record.max_args), varnames.get());
        if (!code) return nullptr;
        // Checked again because interning and make_code allocate, and code run meanwhile may have
        // set __code__; the first one stored is kept and the newer one is dropped with its Ref.
        if (!fn->code) fn->code = code.release();
    }
    return Py_NewRef(fn->code);
}

PyObject *get_annotations(PyObject *self, void *) {
    FunctionObject *fn = as_function(self);
    // Made on first read, so once read __annotations__ is a dict until it is assigned None or
    // deleted.
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

// __dict__ uses the generic handlers, which find the slot through tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, head.globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled and copied by reference, as the module attribute of its name.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string from __reduce__ makes pickle and copy look the object up as that global of
    // __module__; qualname starts equal to the name the function is bound under.
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *fn = as_function(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    // Visits every owned reference, including globals, since globals usually holds this function,
    // closing a cycle.
    Py_VISIT(fn->head.globals);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->code);
    Py_VISIT(fn->annotations);
    return 0;
}

// Keeps __globals__ (and the names), so a function reached from a finalizer
// during a collection still runs; the namespace's own clearing breaks the cycle.
int function_clear(PyObject *self) {
    // name, qualname and globals are left for dealloc.
    FunctionObject *fn = as_function(self);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->annotations);
    return 0;
}

void function_dealloc(PyObject *self) {
    FunctionObject *fn = as_function(self);
    // Untracked before any field is cleared, so a collection never traverses a half-cleared
    // object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while every field is still valid.
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // Releases what function_clear keeps.
    Py_CLEAR(fn->head.globals);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    PyObject_GC_Del(self);
}

PyTypeObject function_type = [] {
    // Every slot not set below stays zero.
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "routes.free_models.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    // vectorcall finds its entry point in each object's head, set by new_function.
    type.tp_vectorcall_offset = offsetof(FunctionObject, head.vectorcall);
    type.tp_repr = function_repr;
    // Calls that do not use vectorcall are routed to the same entry point.
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_doc = "A function of the routes.free_models module.";
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    return type;
}();

}  // namespace

int ready_function_type() {
    // PyType_Ready returns at once for a type already readied, so this may run more than once; the
    // type is published only on success.
    if (PyType_Ready(&function_type) < 0) return -1;
    module_function_type = &function_type;
    return 0;
}

namespace {

// A new function object for `record` with `globals` as its namespace.
Ref new_function(const FunctionRecord &record, PyObject *globals) {
    // This bound keeps bind_and_run's fixed array in range, and min_args ≤ max_args keeps the
    // defaults length non-negative.
    if (record.max_args > max_parameters || record.min_args > record.max_args) {
        PyErr_Format(PyExc_SystemError, "%s() has more parameters than binding allows",
                     record.name());
        return {};
    }
    // Truncated to the record's buffer if the name is long.
    PyOS_snprintf(record.traceback_name, sizeof record.traceback_name, "routes.free_models.%s",
                  record.name());
    // Interned once, for keyword binding; kept for the life of the process.
    for (Py_ssize_t i = 0; i < record.max_args; i++) {
        // Interned only while still null, so every function built from one record shares the same
        // names.
        if (!record.parameter_names[i] &&
            !(record.parameter_names[i] = PyUnicode_InternFromString(record.parameters[i]))) {
            return {};
        }
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(record.name()));
    Ref doc = Ref::steal(PyUnicode_FromString(record.doc));
    if (!name || !doc) return {};
    // The parameters past the required ones default to None.
    Ref defaults;
    if (record.min_args < record.max_args) {
        // One None per optional parameter: min 1, max 3 gives (None, None).
        defaults = Ref::steal(PyTuple_New(record.max_args - record.min_args));
        if (!defaults) return {};
        for (Py_ssize_t i = 0; i < record.max_args - record.min_args; i++) {
            PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
        }
    }
    // PyObject_GC_New leaves the fields unset, so each is assigned before tracking.
    FunctionObject *fn = PyObject_GC_New(FunctionObject, &function_type);
    if (!fn) return {};
    fn->head.vectorcall = function_vectorcall;
    fn->head.record = &record;
    fn->head.globals = Py_NewRef(globals);
    fn->name = Py_NewRef(name.get());
    // name and qualname start as the same interned string; set_name and set_qualname can later
    // split them.
    fn->qualname = name.release();
    fn->module = Py_NewRef(names::module_name);
    fn->doc = doc.release();
    fn->defaults = defaults.release();
    fn->dict = nullptr;
    fn->code = nullptr;
    fn->annotations = nullptr;
    fn->weakrefs = nullptr;
    // Tracked last, because function_traverse reads every field.
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject *>(fn));
}

}  // namespace

int define_function(const FunctionRecord &record, PyObject *globals) {
    Ref function = new_function(record, globals);
    if (!function) return -1;
    // The namespace takes its own reference, and the local one is released when `function` goes
    // out of scope, on failure too.
    return PyDict_SetItem(globals, as_function(function.get())->name, function.get());
}

}  // namespace free_models
