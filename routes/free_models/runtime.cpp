#include "runtime.hpp"

#include <frameobject.h>
#include <pthread.h>

#include <algorithm>
#include <string>

#if defined(__GLIBC__) && defined(__x86_64__)
// The first versions of these two (glibc 2.2.5, in libpthread until glibc
// 2.34 moved them into libc), so that the module loads on any glibc from
// 2.17 on, as its wheel's manylinux2014 tag promises.
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace free_models {

namespace global {
#define FREE_MODELS_GLOBAL(id) GlobalName id{names::id};
FREE_MODELS_GLOBALS(FREE_MODELS_GLOBAL)
#undef FREE_MODELS_GLOBAL
}  // namespace global

PyTypeObject *module_function_type = nullptr;

namespace {
PyObject *builtins_dict = nullptr;  // strong; set by the module's exec step
}

void set_builtins(PyObject *dict) {
    Py_XINCREF(dict);
    Py_XSETREF(builtins_dict, dict);
}

// -- traceback entries ---------------------------------------------------

Ref make_code(const char *file, const char *name, int line, int argcount, PyObject *varnames) {
    // Compiled, not assembled: a one-line function with the same parameters
    // and locals (`def f(a, b): c = d = None`), valid bytecode on any
    // version, then given its name and line.  All of it is on that line.
    std::string source = "def f(";
    std::string locals;
    const Py_ssize_t count = varnames ? PyTuple_GET_SIZE(varnames) : 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        const char *varname = PyUnicode_AsUTF8(PyTuple_GET_ITEM(varnames, i));
        if (!varname) return {};
        if (i < argcount) {
            source += i ? ", " : "";
            source += varname;
        } else {
            locals += varname;
            locals += " = ";
        }
    }
    source += "): ";
    source += locals.empty() ? "pass" : locals + "None";
    source += "\n";
    Ref module = Ref::steal(Py_CompileString(source.c_str(), file, Py_file_input));
    if (!module) return {};
    Ref consts = Ref::steal(PyObject_GetAttrString(module.get(), "co_consts"));
    if (!consts) return {};
    PyObject *stub = nullptr;  // borrowed from consts
    for (Py_ssize_t i = 0; PyTuple_Check(consts.get()) && i < PyTuple_GET_SIZE(consts.get()); i++) {
        if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i)))
            stub = PyTuple_GET_ITEM(consts.get(), i);
    }
    if (!stub) {
        PyErr_SetString(PyExc_SystemError, "no code object compiled");
        return {};
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(stub, "replace"));
    Ref funcname = Ref::steal(PyUnicode_FromString(name));
    Ref firstlineno = Ref::steal(PyLong_FromLong(line));
    Ref changes = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!replace || !funcname || !firstlineno || !changes || !no_args ||
        PyDict_SetItemString(changes.get(), "co_name", funcname.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_qualname", funcname.get()) < 0 ||
        PyDict_SetItemString(changes.get(), "co_firstlineno", firstlineno.get()) < 0) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

void add_traceback(TracebackSite &site, const char *funcname, PyObject *globals) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    if (!site.code) site.code = make_code(site.file, funcname, site.line, 0, nullptr).release();
    PyFrameObject *python_frame = nullptr;
    if (site.code) {
        python_frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(site.code),
                                   globals, nullptr);
    }
    // Without memory for the entry the exception goes on without it.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (python_frame) {
        PyTraceBack_Here(python_frame);
        Py_DECREF(python_frame);
    }
}

// -- module-level names --------------------------------------------------

namespace {

// only_str_keys() of the module namespace, remembered for one version.
bool namespace_only_str_keys(PyObject *dict) {
    static uint64_t checked = 0;
    if (checked == version_of(dict)) return true;
    if (!only_str_keys(dict)) return false;
    checked = version_of(dict);
    return true;
}

}  // namespace

Ref Scope::lookup(GlobalName &global) const {
    PyObject *name = global.name;
    const uint64_t version = version_of(globals_);
    PyObject *value = PyDict_GetItemWithError(globals_, name);
    if (value) {
        // Cached only when the lookup itself ran no code: the namespace is
        // unchanged and holds no key whose __eq__ could have run.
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

// -- the five functions --------------------------------------------------

namespace {

// The lowest address down to which this thread's C stack may be used by a
// call of the module, keeping a reserve below it for raising an exception;
// null when the stack's extent is unknown.
const char *stack_floor() {
    thread_local bool known = false;
    thread_local const char *floor = nullptr;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *low;
            size_t size;
            if (pthread_attr_getstack(&attr, &low, &size) == 0) {
                const size_t reserve = std::min<size_t>(size / 4, 256 * 1024);
                floor = static_cast<const char *>(low) + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}

// Whether the C stack is too deep for another call of the module.  The
// interpreter's recursion limit alone does not say: raised high, it lets
// calls that pass through C code overflow the thread's stack.
bool stack_exhausted() {
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    const char *floor = stack_floor();
    return floor && here < floor;
}

}  // namespace

PyObject *run_function_deep(const FunctionRecord &record, PyObject *globals,
                            PyObject *const *args) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_traceback(record.site, record.traceback_name, globals);
        return nullptr;
    }
    if (stack_exhausted()) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while calling a Python object");
        add_traceback(record.site, record.traceback_name, globals);
        return nullptr;
    }
    PyObject *result = record.compute(Scope(record.traceback_name, globals), args);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject *call_function_vector(PyObject *func, PyObject *const *args, Py_ssize_t nargs) {
    if (module_function_type && Py_IS_TYPE(func, module_function_type)) {
        const FunctionHead *head = reinterpret_cast<const FunctionHead *>(func);
        if (nargs == head->record->max_args) {
            // Held for the call: the function may be dropped while it runs.
            Ref held = Ref::borrow(func);
            return run_function(*head->record, head->globals, args);
        }
    }
    return PyObject_Vectorcall(func, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace free_models
