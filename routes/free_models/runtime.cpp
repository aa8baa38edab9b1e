#include "runtime.hpp"

#include "catalogue.hpp"

#include <frameobject.h>

namespace free_models {

namespace {
PyObject *builtins_dict = nullptr;  // strong; set once the module body runs
}

void set_builtins(PyObject *dict) {
    Py_XINCREF(dict);
    Py_XSETREF(builtins_dict, dict);
}

Ref make_code(const char *file, const char *name, int line, int argcount,
              PyObject *varnames) {
    // RESUME 0; LOAD_CONST 0 (None); RETURN_VALUE -- all three on `line`.
    static const char bytecode[] = "\x97\x00" "d\x00" "S\x00";
    // One location entry without columns, 3 code units long, line delta 0.
    static const char linetable[] = "\xea\x00";
    Ref code_bytes = Ref::steal(PyBytes_FromStringAndSize(bytecode, 6));
    Ref table = Ref::steal(PyBytes_FromStringAndSize(linetable, 2));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref consts = Ref::steal(PyTuple_Pack(1, Py_None));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref filename = Ref::steal(PyUnicode_DecodeFSDefault(file));
    Ref funcname = Ref::steal(PyUnicode_FromString(name));
    if (!code_bytes || !table || !empty_bytes || !consts || !empty_tuple ||
        !filename || !funcname) {
        return {};
    }
    PyObject *names = varnames ? varnames : empty_tuple.get();
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, static_cast<int>(PyTuple_GET_SIZE(names)), 1,
        CO_OPTIMIZED | CO_NEWLOCALS, code_bytes.get(), consts.get(),
        empty_tuple.get(), names, empty_tuple.get(), empty_tuple.get(),
        filename.get(), funcname.get(), funcname.get(), line, table.get(),
        empty_bytes.get())));
}

void add_traceback(TracebackSite &site, const char *funcname, PyObject *globals) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    if (!site.code) {
        site.code = make_code(site.file, funcname, site.line, 0, nullptr).release();
    }
    PyFrameObject *frame = nullptr;
    if (site.code) {
        frame = PyFrame_New(PyThreadState_Get(),
                            reinterpret_cast<PyCodeObject *>(site.code), globals,
                            nullptr);
    }
    // Without memory for the entry the exception goes on without it.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

bool only_str_keys(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

namespace {
// only_str_keys(), remembered for one version of the module namespace.
bool namespace_only_str_keys(PyObject *dict) {
    static uint64_t checked = 0;
    if (checked == version_of(dict)) return true;
    if (!only_str_keys(dict)) return false;
    checked = version_of(dict);
    return true;
}
}  // namespace

Ref Frame::lookup(GlobalName &global) const {
    PyObject *name = global.name;
    uint64_t version = version_of(globals_);
    PyObject *value = PyDict_GetItemWithError(globals_, name);
    if (value) {
        if (version_of(globals_) == version && namespace_only_str_keys(globals_)) {
            global.tag = version;
            global.value = value;
        }
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) return {};
    if (builtins_dict) {
        value = PyDict_GetItemWithError(builtins_dict, name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Like the interpreter, record the missing name on the exception.
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && PyObject_SetAttrString(exc, "name", name) < 0) PyErr_Clear();
    PyErr_Restore(type, exc, tb);
    return {};
}

int dict_update(PyObject *target, PyObject *arg) {
    if (PyDict_CheckExact(arg)) return PyDict_Merge(target, arg, 1);
    PyObject *keys;
    int has_keys = _PyObject_LookupAttr(arg, K.keys, &keys);
    if (has_keys < 0) return -1;
    if (has_keys) {
        Py_DECREF(keys);
        return PyDict_Merge(target, arg, 1);
    }
    return PyDict_MergeFromSeq2(target, arg, 1);
}

Ref dict_from(PyObject *arg) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || dict_update(dict.get(), arg) < 0) return {};
    return dict;
}

namespace {
int too_many(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return -1;
}
int too_few(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
    return -1;
}
}  // namespace

int unpack(PyObject *obj, Py_ssize_t n, Ref *out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = Py_SIZE(obj);
        if (size > n) return too_many(n);
        if (size < n) return too_few(size);
        PyObject **items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; i++) out[i] = Ref::borrow(items[i]);
        return 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter &&
            !PySequence_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(iter.get()));
        if (!out[i]) return PyErr_Occurred() ? -1 : too_few(i);
    }
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) return too_many(n);
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace free_models
